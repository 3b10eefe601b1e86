"""Home Assistant MQTT discovery against a real broker, with a client that
acts as Home Assistant does: it sends its birth message, reads every config,
checks what Home Assistant requires of each component, renders the
templates with Jinja2 and drives the entities through their command topics."""

import hashlib
import itertools
import json
import os
import threading
import time

import pytest

import harness

mqtt = pytest.importorskip("paho.mqtt.client")
jinja2 = pytest.importorskip("jinja2")

PORT = 18840
BASE = "t/lyrd/box"
REQUIRED = {
    "select": ["command_topic", "options"],
    "button": ["command_topic"],
    "number": ["command_topic"],
    "sensor": ["state_topic"],
    "binary_sensor": ["state_topic"],
    "switch": ["command_topic"],
}
_ids = itertools.count(1)


class FakeHomeAssistant:
    """Subscribes to discovery and to the board's topics; remembers the last
    payload of each topic and every config message in order."""

    def __init__(self, host, prefix="homeassistant", everything=False):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.topics = {}
        self.config_log = []
        self.client = mqtt.Client(client_id="ha-%d" % next(_ids))
        self.client.on_message = self._on_message
        # Connect from inside the host's namespace; the socket stays there.
        harness.in_namespace(host.netns, lambda: self.client.connect("127.0.0.1", PORT, 30))
        self.client.subscribe([("#", 1)] if everything else [(prefix + "/#", 1), (BASE + "/#", 1)])
        self.client.loop_start()

    def _on_message(self, client, userdata, msg):
        payload = msg.payload.decode(errors="replace")
        with self.lock:
            self.topics[msg.topic] = payload
            if msg.topic.endswith("/config"):
                self.config_log.append((msg.topic, payload))

    def birth(self):
        self.client.publish(self.prefix + "/status", "online", qos=1)

    def configs(self):
        """Live configs by (component, object id), "~" expanded."""
        out = {}
        with self.lock:
            items = list(self.topics.items())
        for topic, payload in items:
            parts = topic.split("/")
            if len(parts) != 5 or parts[0] != self.prefix or parts[4] != "config" or not payload:
                continue
            c = json.loads(payload)
            base = c.get("~", "")
            for k, v in list(c.items()):
                if isinstance(v, str) and k.endswith("_topic"):
                    c[k] = base + v[1:] if v.startswith("~") else v
            out[(parts[1], parts[3])] = c
        return out

    def state(self, config, template_key="value_template"):
        with self.lock:
            value = self.topics.get(config["state_topic"])
        if value is not None and template_key in config:
            value = jinja2.Template(config[template_key]).render(value=value)
        return value

    def press(self, config, payload="PRESS"):
        self.client.publish(config["command_topic"], payload, qos=1)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def player(host):
    return host.http_json("GET", "/player/status")[1]["playlists"][0]


def test_discovery_entities_follow_the_show(host):
    host.write_file("mosquitto.conf", "listener %d 127.0.0.1\nallow_anonymous true\n" % PORT)
    host.spawn(["/usr/sbin/mosquitto", "-c", os.path.join(host.media, "mosquitto.conf")])
    pauses = [{"type": "pause", "duration": 40}, {"type": "pause", "duration": 40}]
    host.write_file("playlists/evening.json", {"name": "evening", "mainPlaylist": pauses})
    host.write_file("playlists/morning.json", {"name": "morning", "mainPlaylist": pauses})
    # The board's system id is the machine's (as on boards without a DMI
    # id); Home Assistant never sees it.
    settings = {"MQTTHost": "127.0.0.1", "MQTTPort": str(PORT), "MQTTPrefix": "t", "HostName": "box",
                "SystemUUID": machine_id()}
    clock_state = host.write_file("clock-state", "unsynchronized\n")
    d = host.start_daemon(settings=settings, env={"LYRD_CLOCK_STATE_FILE": clock_state})
    d.wait_for_log("MQTT connected")
    ha = harness.poll(lambda: _try(lambda: FakeHomeAssistant(host)))
    assert ha
    ha.birth()

    # Every entity, each with what its component needs, on one device.
    assert harness.poll(lambda: len(ha.configs()) == 16), sorted(ha.configs())
    configs = ha.configs()
    devices = set()
    for (component, obj), c in configs.items():
        for key in REQUIRED[component]:
            assert key in c, (component, obj, key)
        assert c["unique_id"] and c["availability_topic"] == BASE + "/availability"
        devices.add(json.dumps(c["device"], sort_keys=True))
    assert len(devices) == 1
    dev = configs[("button", "next")]["device"]
    assert dev["name"] == "box" and dev["identifiers"] == [node_id(machine_id())] and dev["sw_version"]
    assert configs[("button", "next")]["unique_id"] == node_id(machine_id()) + "_next"
    assert dev["configuration_url"].startswith("http://") and dev["configuration_url"].endswith(":32322/ui/")
    select = configs[("select", "playlist")]
    assert select["options"] == ["evening", "morning"]
    assert harness.poll(lambda: ha.topics.get(BASE + "/availability") == "online")
    assert harness.poll(lambda: ha.state(configs[("binary_sensor", "playing")]) == "OFF")
    assert harness.poll(lambda: ha.state(configs[("switch", "scheduler")]) == "ON")
    # Diagnostics: health as GET /healthz says it, and the clock's state (an
    # unsynchronised clock without a schedule is no problem).
    for key in (("sensor", "health"), ("binary_sensor", "problem"), ("sensor", "clock")):
        assert configs[key]["entity_category"] == "diagnostic", key
    assert harness.poll(lambda: (ha.state(configs[("sensor", "health")]) or "").startswith("ok: main loop turning"))
    assert ha.state(configs[("binary_sensor", "problem")]) == "OFF"
    # The clock sensor names what the clock is trusted by ("none" here); why
    # not is an attribute.
    clock = configs[("sensor", "clock")]
    assert harness.poll(lambda: ha.state(clock) == "none")
    assert "none" in clock["options"] and "rtc" in clock["options"]
    attributes = json.loads(ha.topics[clock["json_attributes_topic"]])
    assert attributes["trusted"] is False
    assert attributes["reason"].startswith(
        "The clock is not synchronised to network time, no hardware clock set it at boot")

    # The select starts a playlist; status, playing and the select follow.
    ha.press(select, "evening")
    assert harness.poll(lambda: ha.state(select) == "evening")
    assert harness.poll(lambda: ha.state(configs[("sensor", "status")]) == "playing")
    assert ha.state(configs[("binary_sensor", "playing")]) == "ON"
    assert harness.poll(lambda: 0 < int(ha.state(configs[("sensor", "time_remaining")]) or 0) <= 40)

    # Next and previous move through the entries.
    ha.press(configs[("button", "next")])
    assert harness.poll(lambda: player(host)["position"] == 2)
    ha.press(configs[("button", "previous")])
    assert harness.poll(lambda: player(host)["position"] == 1)

    # The number sets the volume (Home Assistant sends "35.0" or "35").
    ha.press(configs[("number", "volume")], "35.0")
    assert harness.poll(lambda: ha.state(configs[("number", "volume")]) == "35")
    assert host.http_json("GET", "/lyrd/volume")[1]["volume"] == 35

    # The switch turns the scheduler off and on.
    sched = configs[("switch", "scheduler")]
    ha.press(sched, "OFF")
    assert harness.poll(lambda: ha.state(sched) == "OFF")
    assert harness.poll(lambda: "disabled" in (ha.state(configs[("sensor", "next_show")]) or ""))
    ha.press(sched, "ON")
    assert harness.poll(lambda: ha.state(sched) == "ON")

    # Stop gracefully, then stop now.
    ha.press(configs[("button", "stop_gracefully")])
    assert harness.poll(lambda: player(host)["status"] == 2)
    ha.press(configs[("button", "stop_now")])
    assert harness.poll(lambda: ha.state(configs[("sensor", "status")]) == "idle")
    assert ha.state(configs[("binary_sensor", "playing")]) == "OFF"

    # A deleted playlist leaves the options; no playlist left removes the select.
    os.unlink(os.path.join(host.media, "playlists", "morning.json"))
    assert harness.poll(lambda: ha.configs().get(("select", "playlist"), {}).get("options") == ["evening"])
    os.unlink(os.path.join(host.media, "playlists", "evening.json"))
    assert harness.poll(lambda: ("select", "playlist") not in ha.configs())
    assert ha.topics[harness_topic("select", "playlist", select)] == ""

    assert not leaks(ha), leaks(ha)

    # Home Assistant restarts: a new client, a new birth message, the
    # configs again (the retained ones arrive at once; the board resends).
    ha.close()
    ha2 = FakeHomeAssistant(host)
    assert harness.poll(lambda: len(ha2.configs()) == 15)
    with ha2.lock:
        ha2.config_log.clear()
    ha2.birth()
    assert harness.poll(lambda: len({t for t, p in ha2.config_log if p}) == 15, timeout=10)
    d.wait_for_log("Home Assistant discovery sent")

    # Turned off, the board removes what it announced.
    d.stop()
    settings["HomeAssistantDiscovery"] = "0"
    d = host.start_daemon(settings=settings)
    assert harness.poll(lambda: len(ha2.configs()) == 0)
    ha2.close()
    assert d.stop() == 0


def machine_id():
    with open("/etc/machine-id") as f:
        return f.read().strip()


def node_id(system_id):
    """The device id the board announces: a one-way hash of its system id
    (a version 8 UUID from SHA-256, as the status's "uuid" shows it)."""
    b = bytearray(hashlib.sha256(("lyrd board id:" + system_id).encode()).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    return "lyrd_" + b.hex()


def leaks(client, allowed=()):
    """Topics and payloads seen that hold the machine-id (in any spelling),
    but for the topics in `allowed`."""
    mid = machine_id().lower()
    forms = {mid, "-".join([mid[:8], mid[8:12], mid[12:16], mid[16:20], mid[20:]])}
    with client.lock:
        seen = list(client.topics.items()) + list(client.config_log)
    return sorted({t for t, p in seen if t not in allowed and any(f in (t + p).lower() for f in forms)})


def harness_topic(component, obj, config):
    return "homeassistant/%s/%s/%s/config" % (component, config["device"]["identifiers"][0], obj)


def _try(fn):
    try:
        return fn()
    except OSError:
        return None


def test_an_upgraded_board_clears_what_it_announced_under_the_system_id(host):
    """Earlier versions named the device after the system id (often
    /etc/machine-id).  The first start with the hashed id clears those
    retained configs before it announces its own, so Home Assistant removes
    the old entities first and gives the new ones the same entity ids."""
    import broker
    broker.start(host, PORT)
    mid = machine_id()
    old = "lyrd_" + mid
    old_topics = ["homeassistant/%s/%s/%s/config" % (c, old, o) for c, o in
                  (("sensor", "status"), ("button", "next"), ("sensor", "clock"), ("switch", "scheduler"))]
    for t in old_topics:
        broker.publish(host, PORT, t, json.dumps({"name": "old", "unique_id": old + "_x",
                                                  "device": {"identifiers": [old]}}), retain=True)
    # Another device's config under the same prefix stays as it is.
    other = "homeassistant/sensor/lyrd_0123456789abcdef/status/config"
    broker.publish(host, PORT, other, '{"name": "other"}', retain=True)
    host.write_file("playlists/evening.json", {"name": "evening", "mainPlaylist": [{"type": "pause", "duration": 5}]})
    # It hears every topic of the broker, not only Home Assistant's.
    ha = harness.poll(lambda: _try(lambda: FakeHomeAssistant(host, everything=True)))
    assert ha
    assert harness.poll(lambda: all(ha.topics.get(t) for t in old_topics))
    with ha.lock:
        ha.config_log.clear()
    settings = {"MQTTHost": "127.0.0.1", "MQTTPort": str(PORT), "MQTTPrefix": "t", "HostName": "box",
                "SystemUUID": mid}
    d = host.start_daemon(settings=settings)
    new = node_id(mid)

    def announced_now():
        with ha.lock:
            return [t for t, p in ha.topics.items() if "/%s/" % new in t and t.endswith("/config") and p]
    assert harness.poll(lambda: len(announced_now()) == 16, timeout=20), announced_now()
    assert harness.poll(lambda: all(ha.topics.get(t) == "" for t in old_topics), timeout=20)
    assert ha.topics[other] == '{"name": "other"}'
    # Cleared first, announced after.
    with ha.lock:
        log = list(ha.config_log)
    cleared = [i for i, (t, p) in enumerate(log) if t in old_topics and p == ""]
    announced = [i for i, (t, p) in enumerate(log) if new in t and p]
    assert len(cleared) == len(old_topics) and announced and max(cleared) < min(announced), log
    # Beyond clearing its own old topics, nothing carries the machine-id.
    assert not leaks(ha, allowed=old_topics), leaks(ha, allowed=old_topics)
    d.wait_for_log("old entity configs removed", timeout=40)

    # The next start finds nothing old and sends nothing about it.
    assert d.stop() == 0
    with ha.lock:
        ha.config_log.clear()
    d = host.start_daemon(settings=settings)
    assert harness.poll(lambda: any(new in t for t, _ in list(ha.config_log)), timeout=20)
    time.sleep(2)
    with ha.lock:
        assert not [t for t, _ in ha.config_log if old in t], ha.config_log
    ha.close()
    assert d.stop() == 0
