"""MQTT that an outsider on the house's broker can reach: a poison retained
message, commands refused or allowed by the token's allow-list, and a broker
that wants a password over TLS.  A real mosquitto in the daemon's namespace."""

import os
import signal

import broker
import harness

PORT = 18851
BASE = "t/lyrd/box"
TOKEN = "Mqtt-Test-Token-77"


def settings(**extra):
    s = {"HostName": "box", "MQTTHost": "127.0.0.1", "MQTTPort": str(PORT), "MQTTPrefix": "t",
         "HomeAssistantDiscovery": "0"}
    s.update(extra)
    return s


def test_poison_refused_commands_and_allowed_playback(host):
    host.write_file("scripts/ran.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../ran-by-mqtt\"\n", mode=0o755)
    host.write_file("playlists/show.json", {"name": "show", "mainPlaylist": [{"type": "pause", "duration": 60}]})
    proc, _ = broker.start(host, PORT)
    # Retained before the daemon is even there: it comes with every connect.
    broker.publish(host, PORT, BASE + "/set/command/Volume Set", "[" * 1500, retain=True)
    d = host.start_daemon(settings=settings(APIToken=TOKEN))
    refused = "MQTT retained message on '/set/command/Volume Set' ignored: its arguments are nested deeper than 8"
    d.wait_for_log(refused)

    # The broker restarts: the daemon connects again, gets the message again,
    # and says nothing more about it.
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    broker.start(host, PORT)
    harness.wait_until(lambda: d.log().count("MQTT connected to") >= 2, what="the daemon to connect again")
    broker.publish(host, PORT, BASE + "/set/command/Volume Set", '["41"]')
    harness.wait_until(lambda: host.http_json("GET", "/lyrd/volume")[1]["volume"] == 41, what="volume 41")
    assert d.log().count(refused) == 1
    assert d.running()

    # With a token, a script is not run from MQTT; playback is.
    broker.publish(host, PORT, BASE + "/set/command/Run Script", '["ran.sh"]')
    d.wait_for_log("MQTT message on '/set/command/Run Script' ignored: with an API token set")
    broker.publish(host, PORT, BASE + "/set/command/Start Playlist", '["show"]')
    harness.wait_until(lambda: host.http_json("GET", "/lyrd/status")[1]["status_name"] == "playing",
                       what="the playlist to start from MQTT")
    broker.publish(host, PORT, BASE + "/set/playlist/ALLPLAYLISTS/stop/now", "")
    harness.wait_until(lambda: host.http_json("GET", "/lyrd/status")[1]["status_name"] == "idle",
                       what="the playlist to stop from MQTT")
    assert not os.path.exists(os.path.join(host.media, "ran-by-mqtt"))

    # Without a token MQTT runs every command, as the rest of the API does.
    st, _, _ = host.http("POST", "/ui/api/settings", {"values": {"APIToken": ""}},
                         headers={"Authorization": "Bearer " + TOKEN})
    assert st == 200
    broker.publish(host, PORT, BASE + "/set/command/Run Script", '["ran.sh"]')
    harness.wait_until(lambda: os.path.exists(os.path.join(host.media, "ran-by-mqtt")), what="the script to run")

    # Across a start-up the poison is logged once again and ignored.
    d.stop()
    d = host.start_daemon(settings=settings())
    d.wait_for_log(refused)
    assert d.log().count(refused) == 1


def test_a_broker_that_wants_a_password_over_tls(host):
    password = "Br0ker-Pass-9"
    _, ca = broker.start(host, PORT, user="lyrd", password=password, tls=True)
    auth = {"user": "lyrd", "password": password, "ca": ca}
    d = host.start_daemon(settings=settings(MQTTUsername="lyrd", MQTTPassword=password, MQTTCaFile=ca))
    d.wait_for_log("MQTT connected to 127.0.0.1:%d" % PORT)
    assert broker.read_one(host, PORT, BASE + "/availability", **auth) == "online"
    broker.publish(host, PORT, BASE + "/set/command/Volume Set", '["23"]', **auth)
    harness.wait_until(lambda: host.http_json("GET", "/lyrd/volume")[1]["volume"] == 23, what="volume 23")
    assert password not in d.log()
    d.stop()

    # A wrong password is refused by the broker, said so in the log, and
    # still never written there.
    d = host.start_daemon(settings=settings(MQTTUsername="lyrd", MQTTPassword="Wrong-Pass-1", MQTTCaFile=ca))
    # The refusal itself, or (when the broker closes before it is read) the hint.
    harness.wait_until(lambda: "MQTT broker refused the connection" in d.log() or
                       "MQTT broker closed the connection before accepting it" in d.log(), what="the refusal in the log")
    assert "Wrong-Pass-1" not in d.log()
    assert host.http_json("GET", "/lyrd/status")[1]["MQTT"] == {"configured": True, "connected": False}


def test_a_broker_that_is_away_is_a_warning_until_it_answers(host):
    """Home Assistant cannot say that the board lost its broker; the board's
    own warnings, /healthz and /metrics must, and stop once it is back."""
    d = host.start_daemon(settings=settings())
    away = "MQTT broker 127.0.0.1:%d: it does not answer" % PORT

    def warnings():
        return host.http_json("GET", "/lyrd/status")[1].get("warnings", [])

    def shown(text):
        healthz = host.http("GET", "/healthz")[2]
        metric = harness.metric_sample(host.http("GET", "/metrics")[2], "lyrd_warnings")
        return any(text in w for w in warnings()) and text in healthz and float(metric or 0) >= 1

    harness.wait_until(lambda: shown(away), what="the warning about a broker that is not up")
    proc, _ = broker.start(host, PORT)
    harness.wait_until(lambda: not any("MQTT broker" in w for w in warnings()), 60,
                       what="the warning to go once the broker answers")
    proc.send_signal(signal.SIGKILL)
    proc.wait(10)
    harness.wait_until(lambda: shown("the connection was lost"), what="the warning about a lost broker")
    broker.start(host, PORT)
    harness.wait_until(lambda: not any("MQTT broker" in w for w in warnings()), 60,
                       what="the warning to go once the broker is back")
    assert d.running()
