"""A real mosquitto broker inside a namespace host: anonymous, or one that
requires a user name and password, over TLS with certificates made here
(openssl) for 127.0.0.1."""

import os
import subprocess

import harness


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; the paths."""
    os.makedirs(folder, exist_ok=True)
    p = {k: os.path.join(folder, k) for k in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "ext")}
    with open(p["ext"], "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n")

    def ssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test show CA",
        "-keyout", p["ca.key"], "-out", p["ca.pem"])
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p["server.key"],
        "-out", p["server.csr"])
    ssl("x509", "-req", "-in", p["server.csr"], "-CA", p["ca.pem"], "-CAkey", p["ca.key"], "-CAcreateserial",
        "-days", "2", "-extfile", p["ext"], "-out", p["server.pem"])
    for k in ("server.key", "ca.pem", "server.pem"):
        os.chmod(p[k], 0o644)
    return p


def start(host, port, user=None, password=None, tls=False):
    """Starts mosquitto on 127.0.0.1:port in host; the CA file when tls.
    Retained messages are kept across a restart of the broker."""
    store = os.path.join(host.root, "mosquitto-%d" % port)
    os.makedirs(store, exist_ok=True)
    os.chmod(store, 0o777)
    conf = ["listener %d 127.0.0.1" % port, "persistence true", "persistence_location %s/" % store]
    ca = None
    if tls:
        certs = make_certificates(os.path.join(host.root, "certs-%d" % port))
        ca = certs["ca.pem"]
        conf += ["cafile " + ca, "certfile " + certs["server.pem"], "keyfile " + certs["server.key"]]
    if user:
        pw = os.path.join(host.root, "passwords-%d" % port)
        subprocess.run(["mosquitto_passwd", "-b", "-c", pw, user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(pw, 0o644)
        conf += ["allow_anonymous false", "password_file " + pw]
    else:
        conf += ["allow_anonymous true"]
    path = os.path.join(host.root, "mosquitto-%d.conf" % port)
    with open(path, "w") as f:
        f.write("\n".join(conf) + "\n")
    proc = host.spawn(["/usr/sbin/mosquitto", "-c", path])
    harness.wait_until(lambda: _listening(host, port), what="mosquitto on port %d" % port)
    return proc, ca


def _listening(host, port):
    try:
        host.connect(port, timeout=1).close()
        return True
    except OSError:
        return False


def client_args(port, user=None, password=None, ca=None):
    args = ["-h", "127.0.0.1", "-p", str(port)]
    if user:
        args += ["-u", user, "-P", password]
    if ca:
        args += ["--cafile", ca]
    return args


def publish(host, port, topic, payload, retain=False, **auth):
    argv = ["mosquitto_pub"] + client_args(port, **auth) + ["-q", "1", "-t", topic]
    argv += ["-m", payload] if payload else ["-n"]
    if retain:
        argv.append("-r")
    host.exec(argv)


def read_one(host, port, topic, timeout=10, **auth):
    """The first message on topic (a retained one at once), "" if none came."""
    r = host.exec(["mosquitto_sub"] + client_args(port, **auth) + ["-t", topic, "-C", "1", "-W", str(timeout)],
                  check=False, timeout=timeout + 10)
    return r.stdout.strip()
