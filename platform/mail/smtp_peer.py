"""A loopback SMTP server for the mail client's tests, on aiosmtpd.

Each received mail goes to <out>/mail-<n>.json; every AUTH attempt appends
"<user> ok" or "<user> refused" to <out>/auth.log. When it listens it writes
<out>/ready. Stopped by SIGTERM.

  smtp_peer.py --host 127.0.0.5 [--port 2525] --out DIR --mode starttls|implicit|plain|silent
Without --port (or with 0) the peer takes a free port itself, trying again
while another process takes the one it chose; the port it listens on is the
content of DIR/ready.
               [--cert C --key K] [--user NAME --password PW] [--no-auth]
"""
import argparse
import base64
import errno
import json
import os
import signal
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, out, no_auth):
        self.out = out
        self.no_auth = no_auth
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "content_b64": base64.b64encode(envelope.original_content).decode(),
            "tls": session.ssl is not None
            or server.transport.get_extra_info("ssl_object") is not None,
            "authenticated": bool(session.authenticated),
        }
        path = os.path.join(self.out, "mail-%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


class Authenticator:
    def __init__(self, out, user, password):
        self.out = out
        self.user = user
        self.password = password

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode(errors="replace")
        ok = user == self.user and auth_data.password.decode(errors="replace") == self.password
        with open(os.path.join(self.out, "auth.log"), "a") as f:
            f.write("%s %s\n" % (user, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False)


def free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listen_on(host, wanted, start):
    # start(port) listens or raises; a port taken between the choice and the
    # bind is chosen again.
    for _ in range(100):
        port = wanted or free_port(host)
        try:
            return port, start(port)
        except OSError as e:
            if wanted or e.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, "no free port on %s" % host)


def silent(host, wanted, out):
    # Accepts connections and never says a word.
    def start(port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            sock.close()
            raise
        sock.listen(16)
        return sock

    port, sock = listen_on(host, wanted, start)
    ready(out, port)
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)


def ready(out, port):
    with open(os.path.join(out, "ready.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(out, "ready.tmp"), os.path.join(out, "ready"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--mode", required=True, choices=["starttls", "implicit", "plain", "silent"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--no-auth", action="store_true")
    a = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if a.mode == "silent":
        silent(a.host, a.port, a.out)
        return

    kwargs = {
        "hostname": a.host,
        "server_hostname": "qelvar-test-peer",
        "authenticator": Authenticator(a.out, a.user, a.password),
        # Implicit TLS is not seen as TLS by aiosmtpd's AUTH check; only
        # STARTTLS has to precede AUTH.
        "auth_require_tls": a.mode == "starttls",
        "enable_SMTPUTF8": True,
    }
    if a.mode in ("starttls", "implicit"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        kwargs["ssl_context" if a.mode == "implicit" else "tls_context"] = ctx
    def start(port):
        controller = Controller(Handler(a.out, a.no_auth), port=port, **kwargs)
        controller.start()
        return controller

    port, _ = listen_on(a.host, a.port, start)
    ready(a.out, port)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
