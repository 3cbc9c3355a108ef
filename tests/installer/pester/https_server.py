#!/usr/bin/env python3
"""Loopback HTTPS file server for the downloader tests.

Serves the files of a folder (and its subfolders) with Range and HEAD support, on 127.0.0.1 and a
free port, which it writes to PORT_FILE. Per file NAME, optional companions:
  NAME.lie    a total size to announce instead of the real one
  NAME.first  content to send instead on the first download GET (then removed)
Each request is logged to REQUEST_LOG as "METHOD /path range".
Usage: https_server.py FOLDER CERT KEY PORT_FILE REQUEST_LOG
"""
import http.server
import os
import re
import ssl
import sys

folder, cert, key, port_file, request_log = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self, body_wanted):
        name = os.path.normpath(self.path.split("?")[0]).lstrip("/")
        path = os.path.join(folder, name)
        if name.startswith(".."):
            name = ""
        rng = self.headers.get("Range", "")
        with open(request_log, "a") as log:
            log.write(f"{self.command} /{name} {rng or '-'}\n")
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first = path + ".first"
        if body_wanted and rng != "bytes=0-0" and os.path.exists(first):
            with open(first, "rb") as f:
                data = f.read()
            os.remove(first)
        else:
            with open(path, "rb") as f:
                data = f.read()
        total = len(data)
        announced = total
        if os.path.exists(path + ".lie"):
            announced = int(open(path + ".lie").read().strip())
        m = re.match(r"bytes=(\d+)-(\d*)$", rng)
        if m:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else total - 1
            if start >= total:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{announced}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            end = min(end, total - 1)
            part = data[start:end + 1]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{announced}")
        else:
            part = data
            self.send_response(200)
        length = announced if (self.command == "HEAD" and not m) else len(part)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if body_wanted:
            self.wfile.write(part)

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
