#!/usr/bin/env python3
"""A loopback HTTPS update host for the updater tests.

usage: update_server.py CERT KEY ROUTES_DIR

Prints "port N" once listening on 127.0.0.1, then one JSON line per request it receives
({"path": ..., "headers": [[name, value], ...]}). Each GET is answered from the route file
ROUTES_DIR/<path with "/" as "_">.json, read at request time, so a test can change it between
requests; without one the answer is 404. A route holds:
  status   the status code (default 200)
  headers  extra response headers
  body     the body as text, or body_file: a file holding it
  mode     "normal": Content-Length is the body's length;
           "truncate": announces the whole body, sends half of it and closes;
           "excess": announces the body, then sends it followed by as many bytes again;
           "stream": sends `size` bytes without a Content-Length, then closes;
           "announce": announces `size` bytes and sends the body only;
           "trickle": sends the whole answer, status line and headers too, one byte every
           `size` milliseconds.
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        line = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        name = self.path.split("?")[0].strip("/").replace("/", "_") + ".json"
        route_file = os.path.join(self.server.routes, name)
        if not os.path.exists(route_file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(route_file) as f:
            route = json.load(f)
        body = route.get("body", "").encode()
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        mode = route.get("mode", "normal")
        if mode == "trickle":
            self.close_connection = True
            head = "HTTP/1.1 %d OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
                route.get("status", 200), len(body))
            try:
                for byte in head.encode() + body:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(route["size"] / 1000)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            return
        self.send_response(route.get("status", 200))
        for key, value in route.get("headers", {}).items():
            self.send_header(key, value)
        try:
            if mode == "stream":
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"[" * 65536
                left = route["size"]
                while left > 0:
                    self.wfile.write(chunk[: min(left, len(chunk))])
                    left -= len(chunk)
                return
            length = route["size"] if mode == "announce" else len(body)
            self.send_header("Content-Length", str(length))
            if mode != "normal":
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if mode == "truncate":
                self.wfile.write(body[: len(body) // 2])
            elif mode == "excess":
                self.wfile.write(body + body)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    cert, key, routes = sys.argv[1:4]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes = routes
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
