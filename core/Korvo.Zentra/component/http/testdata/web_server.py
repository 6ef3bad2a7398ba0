#!/usr/bin/env python3
"""A loopback web server for the download tests.

Serves on 127.0.0.1 at the port given as its argument until it is
terminated. Paths:
  /echo                 200, the request as JSON {method, path, headers: [[name, value]...], body}
  /etag/<tag>/<body>    200 with ETag "<tag>"; 304 when If-None-Match carries it
  /hex/<tag>/<hex>      the same, with the body given in hexadecimal (any bytes)
  /redirect/<n>         302 to /redirect/<n-1> (relative); /redirect/0 is /echo
  /to/<port>/<path>     302 to http://127.0.0.1:<port>/<path> (absolute)
  /post-redirect/<code> <code> to /echo
  /status/<code>        that status with a short body
  /slow/<chunks>/<ms>   <chunks> chunks of "x" * 1024, <ms> apart, with a Content-Length
  /big/<n>              n bytes of "y"
  /noreason             "HTTP/1.1 299" with no reason phrase
"""
import http.server
import json
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=(), reason=None):
        if reason is None:
            self.send_response(code)
        else:
            self.wfile.write(b"HTTP/1.1 %d%s\r\n" % (code, reason))
        for k, v in headers:
            self.send_header(k, v)
        if code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 304 and self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("?")[0].strip("/").split("/")
        kind = parts[0]
        if kind in ("etag", "hex"):
            tag = '"%s"' % parts[1]
            content = bytes.fromhex(parts[2]) if kind == "hex" else parts[2].encode()
            if self.headers.get("If-None-Match") == tag:
                self.send(304, headers=[("ETag", tag)])
            else:
                self.send(200, content, [("ETag", tag)])
        elif kind == "counted":
            # Counts the requests per key; /hits/<key> tells the count.
            with HITS_LOCK:
                HITS[parts[1]] = HITS.get(parts[1], 0) + 1
            self.send(200, bytes.fromhex(parts[2]) if len(parts) > 2 else b"")
        elif kind == "hits":
            with HITS_LOCK:
                self.send(200, str(HITS.get(parts[1], 0)).encode())
        elif kind == "redirect":
            n = int(parts[1])
            self.send(302, headers=[("Location", "%d" % (n - 1) if n > 1 else "/echo")])
        elif kind == "to":
            self.send(302, headers=[("Location", "http://127.0.0.1:%s/%s" % (parts[1], "/".join(parts[2:])))])
        elif kind == "post-redirect":
            self.send(int(parts[1]), headers=[("Location", "/echo")])
        elif kind == "status":
            self.send(int(parts[1]), b"status body")
        elif kind == "slow":
            chunks, ms = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(chunks * 1024))
            self.end_headers()
            try:
                for _ in range(chunks):
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                    time.sleep(ms / 1000.0)
            except OSError:
                pass
        elif kind == "big":
            self.send(200, b"y" * int(parts[1]))
        elif kind == "noreason":
            self.send(299, b"odd", reason=b"")
        else:
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.send(200, json.dumps(record).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any


HITS = {}
HITS_LOCK = threading.Lock()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
