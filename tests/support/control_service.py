#!/usr/bin/env python3
"""A stand-in for the HalvirNet control service, for tests and the demo.
Everything lives in memory: users (password, optional TOTP secret, admin and
node-creation rights, disabled flag), sessions, nodes with their enrollment
replies, per-user node permissions and node credentials.

Its node side serves hosted nodes: registration (POST /v1/nodes with the
node's "server_public_key"), enrollment of devices into the node's /24 with
the node's preshared key, the agent's peer list and its traffic reports,
whose generation and sequence it checks (see HostedNode).

Tests can script the next answers of a route (status, body, headers, delay,
a stall after the headers, a redirect), revoke a node's credential, cut the
agent API off (no answer, a hang, an error status), and read back every
request received.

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
import ipaddress
import json
import re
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
class TrafficReport:
    body: object                 # the report as sent (parsed JSON, or the raw bytes when not JSON)
    status: int = None           # what the service answered; None when it did not answer
    at: float = field(default_factory=time.monotonic)


GENERATION = re.compile(r"host-[0-9a-f]{32}")


@dataclass
class HostedNode:
    """A node registered by `account host-node`: what it registered, its
    credential and preshared key, its clients, and its traffic reports.

    Reports are checked as the service's accounting needs them: within one
    generation each accepted report's sequence is the previous one plus one,
    a new generation starts at 1, and a generation once left (or refused with
    409) never comes back. A report that breaks this is answered 409 and
    noted in `violations`, which tests expect to stay empty."""
    registration: dict
    agent_token: str
    preshared_key: str
    peers: dict = field(default_factory=dict)       # public key -> local_ipv4, in the order added
    reports: list = field(default_factory=list)     # every TrafficReport received
    violations: list = field(default_factory=list)
    revoked: dict = field(default_factory=dict)     # "peers" / "traffic" -> status every such request gets
    generation: str = None                          # the generation being accepted
    sequence: int = 0                               # its last accepted sequence
    retired: set = field(default_factory=set)

    @property
    def network(self):
        return ipaddress.ip_network(self.registration["subnet"], strict=False)

    def allocate(self, public_key):
        """The device's tunnel address: kept if it has one, else the first
        free host from .2 (.1 is the node's gateway)."""
        if public_key not in self.peers:
            used = set(self.peers.values())
            free = (str(h) for h in self.network.hosts() if str(h) not in used and h != self.network[1])
            self.peers[public_key] = next(free)
        return self.peers[public_key]

    def accepted_reports(self):
        return [r.body for r in self.reports if r.status is not None and 200 <= r.status < 300]

    def check_report(self, body):
        """Why the report breaks the numbering, or None."""
        if not isinstance(body, dict) or sorted(body) != ["generation", "peers", "sequence"]:
            return f"report members are not generation, peers, sequence: {body!r}"
        generation, sequence, peers = body["generation"], body["sequence"], body["peers"]
        if not isinstance(generation, str) or not GENERATION.fullmatch(generation):
            return f"malformed generation {generation!r}"
        if type(sequence) is not int or sequence < 1:
            return f"malformed sequence {sequence!r}"
        if not isinstance(peers, list) or not all(_valid_sample(p) for p in peers):
            return f"malformed samples {peers!r}"
        if generation in self.retired:
            return f"generation {generation} reused after it was left"
        if generation == self.generation:
            if sequence != self.sequence + 1:
                return f"sequence {sequence} after {self.sequence} in {generation}"
        elif sequence != 1:
            return f"new generation {generation} starts at {sequence}"
        return None

    def accept(self, body):
        if body["generation"] != self.generation:
            self.retire()
            self.generation = body["generation"]
        self.sequence = body["sequence"]

    def retire(self):
        if self.generation is not None:
            self.retired.add(self.generation)
        self.generation, self.sequence = None, 0


def _valid_sample(sample):
    return (isinstance(sample, dict) and sorted(sample) == ["public_key", "received_bytes", "sent_bytes"]
            and isinstance(sample["public_key"], str)
            and all(type(sample[k]) is int and sample[k] >= 0 for k in ("received_bytes", "sent_bytes")))


def _registers_hosted_node(body):
    """create-node sends its settings file as it is; host-node's registration
    always names the node's WireGuard key."""
    return isinstance(body, dict) and "server_public_key" in body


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
        self.hosted = {}          # node id -> HostedNode
        self.agent_outage = None  # None, "drop" (close without answer), "hang" (answer nothing until
                                  # the outage ends) or a status every agent request gets
        self.requests = []
        self.login_token = None   # when set, every login returns this token
        self._scripts = {}        # (method, path) -> [Answer]
        self._lock = threading.RLock()  # predicates of wait_until may call the locking accessors
        self._changed = threading.Condition(self._lock)  # notified after each request and outage change
        self._stopping = False
        self.ca_file = None
        self._host = host
        self._tls_context = None
        if tls:
            if cert_dir is None:
                raise ValueError("tls needs a cert_dir")
            self.ca_file, cert, key = make_test_pki(cert_dir, ["localhost"], ["127.0.0.1", "::1"])
            self._tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls_context.load_cert_chain(cert, key)
        self._servers = []
        self._threads = []
        self.url = self._listen(0)

    def _listen(self, port):
        server_class = _IPv6Server if ":" in self._host else http.server.ThreadingHTTPServer
        server = server_class((self._host, port), _make_handler(self))
        server.daemon_threads = True
        if self._tls_context:
            server.socket = self._tls_context.wrap_socket(server.socket, server_side=True)
        self._servers.append(server)
        scheme = "https" if self._tls_context else "http"
        port = server.server_address[1]
        return f"{scheme}://[{self._host}]:{port}" if ":" in self._host else f"{scheme}://{self._host}:{port}"

    def add_listener(self):
        """Serves the same service on one more socket, made in the calling
        thread's network namespace, on the first listener's port when that is
        free there. Returns its URL."""
        first_port = self._servers[0].server_address[1]
        try:
            url = self._listen(first_port)
        except OSError:
            url = self._listen(0)
        if self._threads:
            self._serve(self._servers[-1])
        return url

    # -- lifecycle
    def _serve(self, server):
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self._threads.append(thread)

    def start(self):
        for server in self._servers:
            self._serve(server)
        return self

    def stop(self):
        with self._lock:
            self._stopping = True
            self._changed.notify_all()
        for server in self._servers:
            server.shutdown()
            server.server_close()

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
        with self._lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def wait_until(self, predicate, timeout, what="the condition"):
        """Waits until predicate() holds, testing it after every request.
        Returns its value; raises TimeoutError naming `what`."""
        with self._changed:
            if self._changed.wait_for(predicate, timeout):
                return predicate()
        raise TimeoutError(f"timed out after {timeout} s waiting for {what}")

    # -- hosted nodes
    def add_peer(self, node_id, public_key, local_ipv4=None):
        """Lists a client at the node as enrollment does (an address of its
        own unless local_ipv4 is given, taken as it is). Returns the address."""
        with self._lock:
            node = self.hosted[node_id]
            if local_ipv4 is None:
                return node.allocate(public_key)
            node.peers[public_key] = local_ipv4
            return local_ipv4

    def remove_peer(self, node_id, public_key):
        with self._lock:
            self.hosted[node_id].peers.pop(public_key, None)

    def revoke(self, node_id, status=403, route="peers"):
        """From now on every agent request of that route ("peers" or
        "traffic") of the node is answered with status."""
        with self._lock:
            self.hosted[node_id].revoked[route] = status

    def set_agent_outage(self, mode):
        """None ends the outage; see `agent_outage` for the modes."""
        with self._changed:
            self.agent_outage = mode
            self._changed.notify_all()

    def reports(self, node_id):
        with self._lock:
            return list(self.hosted[node_id].reports)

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
        """The answer to one request; None closes the connection unanswered."""
        if request.path.startswith("/v1/agent/"):
            return self._agent(request)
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
        hosted = _registers_hosted_node(settings)
        if hosted and not all(isinstance(settings.get(k), str) and settings[k]
                              for k in ("server_public_key", "subnet", "endpoint")):
            return Answer(400, {"error": "server_public_key, subnet and endpoint required"})
        token = secrets.token_urlsafe(32)
        with self._lock:
            self.nodes[node_id] = {"settings": settings, "owner": name}
            self.node_tokens[token] = node_id
            if hosted:
                psk = base64.b64encode(secrets.token_bytes(32)).decode()
                self.hosted[node_id] = HostedNode(settings, token, psk)
        return Answer(201, {"node_id": node_id, "agent_token": token})

    def _enroll(self, user, node_id, body):
        if node_id not in self.nodes:
            return Answer(404, {"error": "no such node"})
        if not (user.admin or node_id in user.node_ids):
            return Answer(403, {"error": "forbidden"})
        if not body.get("public_key"):
            return Answer(400, {"error": "public_key required"})
        reply = self.enrollments.get(node_id)
        if reply is None and node_id in self.hosted:
            reply = self._hosted_enrollment(self.hosted[node_id], body["public_key"])
        if reply is None:
            return Answer(409, {"error": "node not ready"})
        return Answer(200, reply)

    def _hosted_enrollment(self, node, public_key):
        with self._lock:
            local_ipv4 = node.allocate(public_key)
        registered = node.registration
        return {"local_ipv4": local_ipv4, "server_public_key": registered["server_public_key"],
                "endpoint": registered["endpoint"], "dns_ipv4": registered.get("dns_ipv4", ""),
                "probe_url": registered.get("probe_url", ""), "preshared_key": node.preshared_key}

    # -- agent API (the node's own credential)
    def _agent(self, request):
        route = {("GET", "/v1/agent/peers"): "peers", ("POST", "/v1/agent/traffic"): "traffic"}.get(
            (request.method, request.path))
        auth = request.headers.get("authorization", "")
        node_id = self.node_tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        node = self.hosted.get(node_id)
        report = None
        if route == "traffic" and node is not None:
            try:
                body = json.loads(request.body)
            except ValueError:
                body = request.body
            report = TrafficReport(body)
            with self._lock:
                node.reports.append(report)
        answer = self._agent_answer(request, route, node, report)
        if report is not None:
            with self._lock:
                report.status = answer.status if answer else None
        return answer

    def _agent_answer(self, request, route, node, report):
        with self._changed:
            if self.agent_outage == "hang":
                self._changed.wait_for(lambda: self.agent_outage != "hang" or self._stopping)
                return None
            if self.agent_outage == "drop":
                return None
            if self.agent_outage is not None:
                return Answer(self.agent_outage, {"error": "unavailable"})
        scripted = self._scripted(request.method, request.path)
        if route is None:
            return scripted or Answer(404, {"error": "not found"})
        if node is None:
            return Answer(401, {"error": "unknown node credential"})
        with self._lock:
            if scripted is None and route in node.revoked:
                scripted = Answer(node.revoked[route], {"error": "node credential revoked"})
            if route == "peers":
                return scripted or Answer(200, {
                    "preshared_key": node.preshared_key,
                    "peers": [{"public_key": k, "local_ipv4": ip} for k, ip in node.peers.items()]})
            problem = node.check_report(report.body)
            if problem:
                node.violations.append(problem)
            answer = scripted or (Answer(409, {"error": problem}) if problem else Answer(204))
            if 200 <= answer.status < 300 and not problem:
                node.accept(report.body)
            elif answer.status == 409 and isinstance(report.body, dict) \
                    and report.body.get("generation") == node.generation:
                node.retire()
            return answer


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
            with service._changed:
                service.requests.append(request)
                service._changed.notify_all()
            try:
                answer = service.handle(request)
            finally:
                with service._changed:
                    service._changed.notify_all()
            if answer is None:
                self.close_connection = True
                return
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
    for user in args.user:
        name, password, *flags = user.split(":")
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
