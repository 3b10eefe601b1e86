"""Known secrets, a daemon at log level excess, and every path that could
let them out: logins right and wrong, the settings read and saved, the
command socket, MQTT with a password, url and dynamic playlist entries with
passwords and headers, a URL command and presets with keys, status dumps
while they play, and the crash archive.  None of the secrets may appear in
the log, in any read, or in the archive."""

import glob
import json
import os
import signal
import subprocess
import time

import broker
import harness
from cmdclient import CommandClient

TOKEN = "Api-T0ken-Known-1"
MQTT_PASSWORD = "Mqtt-Pa55-Known-2"
IN_CONTENT = ["Hook-Pa55-3", "Url-T0ken-4", "Header-S3cret-5", "Feed-Pa55-6", "Preset-K3y-7", "Cmd-Pa55-8",
              "Cmd-Qu3ry-9"]
SECRETS = [TOKEN, MQTT_PASSWORD] + IN_CONTENT
PORT = 18861
WEB = "127.0.0.1:18862"


def bearer():
    return {"Authorization": "Bearer " + TOKEN}


def test_known_secrets_never_leave_at_log_level_excess(host):
    broker.start(host, PORT, user="lyrd", password=MQTT_PASSWORD)
    site = os.path.join(host.root, "site")
    os.makedirs(site)
    with open(os.path.join(site, "feed.json"), "w") as f:
        json.dump({"mainPlaylist": [{"type": "pause", "duration": 30}]}, f)
    host.spawn(["/usr/bin/python3", "-m", "http.server", WEB.split(":")[1], "--bind", "127.0.0.1",
                "--directory", site])
    host.write_file("playlists/hooks.json", {"name": "hooks", "mainPlaylist": [
        {"type": "url", "url": "http://hook:%s@%s/feed.json?token=%s" % (IN_CONTENT[0], WEB, IN_CONTENT[1]),
         "headers": {"Authorization": "Bearer " + IN_CONTENT[2]}},
        {"type": "dynamic", "subType": "url", "url": "http://feed:%s@%s/feed.json" % (IN_CONTENT[3], WEB)}]})
    host.write_file("config/commandPresets.json", {"commands": [{"name": "relay", "commands": [
        {"command": "URL", "args": ["http://%s/relay?api_key=%s" % (WEB, IN_CONTENT[4])]}]}]})
    settings = {"HostName": "box", "APIToken": TOKEN, "MQTTHost": "127.0.0.1", "MQTTPort": str(PORT),
                "MQTTPrefix": "t", "MQTTUsername": "lyrd", "MQTTPassword": MQTT_PASSWORD, "ShareCrashData": "3"}
    d = host.start_daemon(["-f", "--log-level", "excess"], settings=settings)
    d.wait_for_log("MQTT connected to")
    reads = []

    def read(path, headers=None):
        st, _, body = host.http("GET", path, headers=headers)
        reads.append((path, st, body))
        return body

    # Logins, right and wrong; the settings read and saved with the secrets in the body.
    host.http("POST", "/ui/api/login", {"token": "Wrong-Guess-" + TOKEN[:4]})
    wrong_at = time.monotonic()
    # The wrong one holds that address back for 3 s, the right token too.
    while (st := host.http("POST", "/ui/api/login", {"token": TOKEN})[0]) == 429:
        assert time.monotonic() - wrong_at < 10
        time.sleep(0.2)
    assert st == 200
    read("/ui/api/settings", bearer())
    st, _, _ = host.http("POST", "/ui/api/settings", {"values": {"MQTTPassword": MQTT_PASSWORD, "APIToken": TOKEN}},
                         headers=bearer())
    assert st == 200
    # The command socket sets the token (to itself).
    c = CommandClient(host)
    c.wait_ready()
    c.send("SetSetting,APIToken," + TOKEN)
    c.ask("s")
    c.close()
    # MQTT and HTTP run commands with secrets in their arguments.
    broker.publish(host, PORT, "t/lyrd/box/set/command/Volume Set", '["31"]', user="lyrd", password=MQTT_PASSWORD)
    url = "http://u:%s@%s/x?password=%s" % (IN_CONTENT[5], WEB, IN_CONTENT[6])
    assert host.http("POST", "/command", {"command": "URL", "args": [url]}, headers=bearer())[0] == 200
    assert host.http("GET", "/command/Trigger%20Preset/relay", headers=bearer())[0] == 200
    # The playlist with the url and dynamic entries, read while it plays.
    assert host.http("POST", "/command", {"command": "Start Playlist", "args": ["hooks", "false"]},
                     headers=bearer())[0] == 200
    harness.wait_until(lambda: json.loads(read("/lyrd/status")).get("current_playlist", {}).get("type") == "pause",
                       what="the dynamic entry's pause to play")
    for path in ("/player", "/player/status", "/lyrd/playlist/config", "/commandPresets", "/lyrd/status",
                 "/ui/api/log?after=0", "/ui/api/files"):
        read(path)
    read("/ui/api/settings", bearer())
    harness.wait_until(lambda: "URL command: GET http://u:****@" in d.log(), what="the URL command's line")

    # Then a crash, at the top share level.
    d.signal(signal.SIGSEGV)
    d.wait_exit(timeout=60)
    archives = glob.glob(os.path.join(host.media, "crashes", "*.zip"))
    assert len(archives) == 1
    listing = subprocess.run(["unzip", "-l", archives[0]], stdout=subprocess.PIPE, text=True).stdout
    for name in ("lyrd_crash.log", "settings", "config/commandPresets.json"):
        assert name in listing, listing
    archive = subprocess.run(["unzip", "-p", archives[0]], stdout=subprocess.PIPE).stdout.decode(errors="replace")
    assert 'APIToken = "****"' in archive

    log = d.log()
    # The paths were taken (each shows its masked form) ...
    for shown in ("getSetting(APIToken) returning '****'", "CMD: SetSetting,APIToken,****", "http://hook:****@",
                  "token=****", "http://feed:****@", "api_key=****", "password=****"):
        assert shown in log, shown
    assert '"Authorization":"****"' in "".join(b for p, _, b in reads if p == "/lyrd/playlist/config")
    # ... and nothing of the secrets themselves is anywhere.
    leaks = [(s, where) for s in SECRETS for where, text in
             [("log", log), ("archive", archive)] + [(p, b) for p, _, b in reads] if s in text]
    assert leaks == [], leaks
