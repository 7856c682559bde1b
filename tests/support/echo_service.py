"""An HTTPS egress-echo service for tests, and the test CA that vouches for it.

GET of any path answers the caller's IPv4 address as plain text, or, when the
request's Host is the second echo service's host, that service's line
"当前 IP：<ip>  来自于：<location>". Two paths make misbehaving services:
"/say?b=<text>" answers <text> as the body, "/status/<code>" answers that
status with a Location header, and "/cut" ends the connection in the middle
of the body.

Run as a program it serves until killed and prints "listening <port>" once it
accepts connections. With --pki-dir it first makes a test CA (ca.pem there)
and a certificate for the --name and --ip values:

    echo_service.py --listen 240.0.2.2:443 --pki-dir DIR --name echo.test --ip 240.0.2.2
"""

import argparse
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from tls_pki import make_test_pki

SECOND_ECHO_HOST = "myip.ipip.net"
LOCATION = "测试网络"


class EchoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/say":
            body = urllib.parse.parse_qs(url.query, keep_blank_values=True).get("b", [""])[0].encode()
            return self.answer(200, body)
        if url.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "40")
            self.end_headers()
            self.wfile.write(b"203.0.113.9")
            self.close_connection = True
            return None
        if url.path.startswith("/status/"):
            return self.answer(int(url.path[len("/status/"):]), b"", {"Location": "/"})
        caller = self.client_address[0]
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        if host == SECOND_ECHO_HOST:
            return self.answer(200, f"当前 IP：{caller}  来自于：{LOCATION}\n".encode())
        return self.answer(200, f"{caller}\n".encode())

    def answer(self, status, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--pki-dir", required=True)
    parser.add_argument("--name", action="append", default=[], help="DNS name for the certificate")
    parser.add_argument("--ip", action="append", default=[], help="IP address for the certificate")
    args = parser.parse_args()
    _, cert, key = make_test_pki(args.pki_dir, args.name, args.ip)

    host, port = args.listen.rsplit(":", 1)
    server = ThreadingHTTPServer((host, int(port)), EchoHandler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
