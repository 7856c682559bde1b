#!/usr/bin/env python3
"""A stand-in for the HalvirNet control service's account API, for tests and
the demo. Everything lives in memory: users (password, optional TOTP secret,
admin and node-creation rights, disabled flag), sessions, nodes with their
enrollment replies, per-user node permissions and node credentials.

Tests can script the next answers of a route (status, body, headers, delay,
a stall after the headers, a redirect) and read back every request received.

As a module:
    with ControlService(tls=False) as svc:
        svc.add_user("alice", "secret", admin=True)
        svc.add_node("n1", enrollment={...})
        svc.script("GET", "/v1/session", status=500)
        ... svc.url, svc.requests ...

As a script (the demo):
    control_service.py [--tls DIR] [--user NAME:PASSWORD[:admin]] [--node ID] [--login-token T]
prints the service URL (and with --tls the CA file) on the first line of
standard output and serves until it is terminated.
"""

import base64
import hashlib
import hmac
import http.server
import json
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from tls_pki import make_test_pki


def totp_code(secret, at=None, step=30, digits=6):
    """RFC 6238 TOTP (HMAC-SHA1) for a base32 secret at a Unix time."""
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // step)
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


@dataclass
class Request:
    method: str
    path: str
    headers: dict  # lower-case names
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Answer:
    status: int = 200
    body: object = None          # dict/list (JSON), str or bytes (sent as is), None (empty)
    headers: dict = field(default_factory=dict)
    delay: float = 0.0           # seconds before the headers
    stall: float = 0.0           # seconds after the headers, before the body


@dataclass
class User:
    password: str
    totp_secret: str = None
    admin: bool = False
    can_create_nodes: bool = False
    disabled: bool = False
    node_ids: list = field(default_factory=list)


class ControlService:
    def __init__(self, tls=False, cert_dir=None, host="127.0.0.1"):
        self.users = {}
        self.sessions = {}        # token -> user name
        self.nodes = {}           # node id -> {"settings": ..., "owner": ...}
        self.enrollments = {}     # node id -> reply (dict, str or bytes)
        self.node_tokens = {}     # agent token -> node id
        self.requests = []
        self.login_token = None   # when set, every login returns this token
        self._scripts = {}        # (method, path) -> [Answer]
        self._lock = threading.Lock()
        self.ca_file = None
        handler = _make_handler(self)
        server_class = _IPv6Server if ":" in host else http.server.ThreadingHTTPServer
        self._server = server_class((host, 0), handler)
        self._server.daemon_threads = True
        scheme = "http"
        if tls:
            if cert_dir is None:
                raise ValueError("tls needs a cert_dir")
            self.ca_file, cert, key = make_test_pki(cert_dir, ["localhost"], ["127.0.0.1", "::1"])
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        port = self._server.server_address[1]
        self.url = f"{scheme}://[{host}]:{port}" if ":" in host else f"{scheme}://{host}:{port}"
        self._thread = None

    # -- lifecycle
    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- state
    def add_user(self, name, password, totp_secret=None, admin=False, can_create_nodes=False):
        self.users[name] = User(password, totp_secret, admin, can_create_nodes)

    def add_node(self, node_id, enrollment=None, granted_to=()):
        self.nodes[node_id] = {"settings": {"id": node_id}, "owner": None}
        if enrollment is not None:
            self.enrollments[node_id] = enrollment
        for name in granted_to:
            self.users[name].node_ids.append(node_id)

    def set_enrollment(self, node_id, reply):
        """The reply to an enroll request for node_id: a dict (JSON), or text/bytes as is."""
        self.enrollments[node_id] = reply

    def script(self, method, path, status=200, body=None, headers=None, delay=0.0, stall=0.0, times=1):
        """The next `times` requests to method+path get this answer instead of the usual one."""
        with self._lock:
            self._scripts.setdefault((method, path), []).extend(
                [Answer(status, body, dict(headers or {}), delay, stall)] * times)

    def redirect(self, method, path, status, location):
        self.script(method, path, status=status, body=b"", headers={"Location": location})

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method and r.path == path]

    # -- request handling
    def _scripted(self, method, path):
        with self._lock:
            queue = self._scripts.get((method, path))
            return queue.pop(0) if queue else None

    def _session_user(self, request):
        auth = request.headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            return None
        name = self.sessions.get(auth[len("Bearer "):])
        user = self.users.get(name)
        return (name, user) if user is not None and not user.disabled else None

    def handle(self, request):
        scripted = self._scripted(request.method, request.path)
        if scripted is not None:
            return scripted
        parts = [urllib.parse.unquote(p) for p in request.path.split("/")[1:]]
        route = (request.method, request.path)
        try:
            body = json.loads(request.body) if request.body else None
        except ValueError:
            return Answer(400, {"error": "invalid JSON"})
        if route == ("POST", "/v1/login"):
            return self._login(body or {})
        session = self._session_user(request)
        if session is None:
            return Answer(401, {"error": "unauthorized"})
        name, user = session
        if route == ("POST", "/v1/logout"):
            self.sessions.pop(request.headers["authorization"][len("Bearer "):], None)
            return Answer(200, {"logged_out": True})
        if route == ("GET", "/v1/session"):
            return Answer(200, {"username": name, "admin": user.admin, "can_create_nodes": user.can_create_nodes})
        if route == ("GET", "/v1/nodes"):
            visible = sorted(n for n in self.nodes if user.admin or n in user.node_ids)
            return Answer(200, {"nodes": [{"id": n} for n in visible]})
        if route == ("GET", "/v1/traffic"):
            return Answer(200, {"username": name, "rx_bytes": 0, "tx_bytes": 0})
        if route == ("POST", "/v1/nodes"):
            return self._create_node(name, user, body)
        if request.method == "POST" and len(parts) == 4 and parts[:2] == ["v1", "nodes"] and parts[3] == "enroll":
            return self._enroll(user, parts[2], body or {})
        if not user.admin and parts[:2] == ["v1", "admin"]:
            return Answer(403, {"error": "forbidden"})
        if route == ("GET", "/v1/admin/users"):
            return Answer(200, {"users": [{"username": n, "admin": u.admin, "disabled": u.disabled}
                                          for n, u in sorted(self.users.items())]})
        if route == ("POST", "/v1/admin/users"):
            new = body.get("username", "")
            if not new or new in self.users:
                return Answer(409, {"error": "user exists"})
            self.users[new] = User(body.get("password", ""), can_create_nodes=bool(body.get("can_create_nodes")))
            return Answer(201, {"username": new, "can_create_nodes": self.users[new].can_create_nodes})
        if request.method == "PUT" and len(parts) == 5 and parts[:3] == ["v1", "admin", "users"] \
                and parts[4] == "permissions":
            target = self.users.get(parts[3])
            if target is None:
                return Answer(404, {"error": "no such user"})
            target.node_ids = list(body["node_ids"])
            target.can_create_nodes = body["can_create_nodes"]
            target.disabled = body["disabled"]
            return Answer(200, {"username": parts[3], "node_ids": target.node_ids,
                                "can_create_nodes": target.can_create_nodes, "disabled": target.disabled})
        return Answer(404, {"error": "not found"})

    def _login(self, body):
        user = self.users.get(body.get("username"))
        if user is None or user.disabled or not hmac.compare_digest(body.get("password", ""), user.password):
            return Answer(401, {"error": "invalid credentials"})
        if user.totp_secret is not None:
            now = time.time()
            codes = {totp_code(user.totp_secret, now + d) for d in (-30, 0, 30)}
            if body.get("totp") not in codes:
                return Answer(401, {"error": "totp required"})
        token = self.login_token or secrets.token_urlsafe(24)
        self.sessions[token] = body["username"]
        return Answer(200, {"token": token, "expires_in": 86400})

    def _create_node(self, name, user, settings):
        if not (user.admin or user.can_create_nodes):
            return Answer(403, {"error": "forbidden"})
        node_id = settings.get("id") if isinstance(settings, dict) else None
        if not node_id or node_id in self.nodes:
            return Answer(409, {"error": "node exists"})
        token = secrets.token_urlsafe(32)
        self.nodes[node_id] = {"settings": settings, "owner": name}
        self.node_tokens[token] = node_id
        return Answer(201, {"node_id": node_id, "agent_token": token})

    def _enroll(self, user, node_id, body):
        if node_id not in self.nodes:
            return Answer(404, {"error": "no such node"})
        if not (user.admin or node_id in user.node_ids):
            return Answer(403, {"error": "forbidden"})
        if not body.get("public_key"):
            return Answer(400, {"error": "public_key required"})
        reply = self.enrollments.get(node_id)
        if reply is None:
            return Answer(409, {"error": "node not ready"})
        return Answer(200, reply)


class _IPv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def _encode(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


def _make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
            with service._lock:
                service.requests.append(request)
            answer = service.handle(request)
            payload = _encode(answer.body)
            if answer.delay:
                time.sleep(answer.delay)
            self.send_response(answer.status)
            if answer.status != 204:
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
            for name, value in answer.headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.flush()
            if answer.stall:
                time.sleep(answer.stall)
            if answer.status != 204:
                self.wfile.write(payload)

        do_GET = do_POST = do_PUT = do_DELETE = _serve

    return Handler


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls", metavar="DIR", help="serve https with a test CA written to DIR")
    parser.add_argument("--user", action="append", default=[], help="NAME:PASSWORD[:admin]")
    parser.add_argument("--node", action="append", default=[], help="node ID granted to every user")
    parser.add_argument("--login-token", help="the session token every login returns (benchmarks)")
    args = parser.parse_args(argv)
    service = ControlService(tls=bool(args.tls), cert_dir=args.tls)
    service.login_token = args.login_token
    for spec in args.user:
        name, password, *flags = spec.split(":")
        service.add_user(name, password, admin="admin" in flags)
    for node_id in args.node:
        service.add_node(node_id, granted_to=list(service.users))
    service.start()
    print(service.url + (f" {service.ca_file}" if service.ca_file else ""), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
