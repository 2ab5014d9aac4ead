#!/usr/bin/python3
"""Serves test covers on loopback over HTTPS, with a throwaway CA, and over plain HTTP.

Usage: art_server.py FOLDER. Writes FOLDER/ca.pem (the CA to trust) and prints
"<https port> <http port>" once both servers listen. Paths:
  /cover           a small cover
  /named/NAME      NAME as the cover; prints "sent NAME" once it is sent
  /exact           exactly 16 MiB
  /big             16 MiB and one byte, announced with Content-Length
  /big-unannounced 16 MiB and one byte, without Content-Length
  /missing         404
  /redirect        302 to /cover
  /redirect-file   302 to a file:// address
  /stall           headers, then nothing for a minute
  /trickle         a byte every 50 ms for a minute (announced), without a pause
  /hang            nothing at all: prints "hang" once the request is in, and holds the
                   connection until the client closes it (or a minute passes)
  /hangs           how many /hang connections the clients still hold open, as text
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

COVER = b"\x89PNG served cover"
CAP = 16 * 1024 * 1024
hangs = 0
hangs_lock = threading.Lock()


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Orvelle test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, body, announce=True):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        if announce:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up, as it should for the big ones

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def hang(self):
        global hangs
        with hangs_lock:
            hangs += 1
        print("hang", flush=True)
        self.connection.settimeout(60)
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass
        with hangs_lock:
            hangs -= 1
        self.close_connection = True

    def do_GET(self):
        if self.path == "/cover":
            self.send_body(COVER)
        elif self.path.startswith("/named/"):
            name = self.path[len("/named/"):]
            self.send_body(name.encode())
            self.wfile.flush()
            print("sent", name, flush=True)
        elif self.path == "/exact":
            self.send_body(b"\xff" * CAP)
        elif self.path == "/big":
            self.send_body(b"\xff" * (CAP + 1))
        elif self.path == "/big-unannounced":
            self.send_body(b"\xff" * (CAP + 1), announce=False)
        elif self.path == "/redirect":
            self.redirect("/cover")
        elif self.path == "/redirect-file":
            self.redirect("file:///etc/hostname")
        elif self.path == "/hang":
            self.hang()
        elif self.path == "/hangs":
            with hangs_lock:
                self.send_body(str(hangs).encode())
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1200")
            self.end_headers()
            try:
                for _ in range(1200):
                    self.wfile.write(b"\xff")
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # the client gave up
        elif self.path == "/stall":
            self.send_response(200)
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        else:
            self.send_error(404)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.daemon_threads = plain.daemon_threads = True
    serve(secure)
    serve(plain)
    print(secure.server_address[1], plain.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes its end or ends this process


if __name__ == "__main__":
    main()
