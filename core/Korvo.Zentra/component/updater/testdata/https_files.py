#!/usr/bin/env python3
"""Serves the files of a folder over HTTPS on 127.0.0.1 for the updater tests.

Arguments: port, certificate file, key file, folder. Every GET is answered
with the file at that path (percent-decoded) below the folder (404 when there is none); the
requests are appended, one path a line, to <folder>/../requests.log.
"""
import http.server
import os
import socketserver
import ssl
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(os.path.dirname(root), "requests.log"), "a") as log:
            log.write(self.path + "\n")
        path = os.path.normpath(os.path.join(root, urllib.parse.unquote(self.path.split("?")[0]).lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            body = b"404 page not found\n"
            self.send_response(404)
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port, cert, key, root = sys.argv[1:5]
    server = Server(("127.0.0.1", int(port)), Handler)
    server.root = os.path.realpath(root)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
