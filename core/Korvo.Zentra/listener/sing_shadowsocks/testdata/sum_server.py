#!/usr/bin/env python3
"""A loopback web server for the Shadowsocks server tests.

Serves on 127.0.0.1 (or the host of the third argument; "::" takes both
families) at the port given as its first argument, from the directory given
as its second, until it is terminated or its parent goes.
  GET /<name>   the file's bytes
  PUT /...      200 with the SHA-256 of the body in hexadecimal
"""
import hashlib
import http.server
import os
import socket
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while n > 0:
            chunk = self.rfile.read(min(n, 65536))
            if not chunk:
                break
            h.update(chunk)
            n -= len(chunk)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


if __name__ == "__main__":
    os.chdir(sys.argv[2])
    threading.Thread(target=watch_parent, daemon=True).start()
    host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

    server = Server((host, int(sys.argv[1])), Handler)
    server.serve_forever()
