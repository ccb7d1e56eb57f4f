#!/usr/bin/env python3
"""Origin server of the HTTP proxy's end-to-end tests.

Serves the files of a directory over HTTP/1.1 with keep-alive, and writes
every request it receives (request line and header lines) to a log file,
one block per request, ended by a line "--".

Special paths:
  /continue/NAME  answers "100 Continue" first, then the file NAME with the
                  content type given by the query (?type=...)
  /typed/NAME     the file NAME with the content type given by the query

usage: origin.py ADDRESS PORT DIRECTORY LOGFILE
"""
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse

ADDRESS, PORT, ROOT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def note(self):
        with LOCK, open(LOG, "a") as out:
            out.write(self.requestline + "\n")
            for name, value in self.headers.items():
                out.write("%s: %s\n" % (name, value))
            out.write("--\n")

    def typed(self, interim):
        url = urllib.parse.urlsplit(self.path)
        name = url.path.split("/", 2)[2]
        ctype = urllib.parse.parse_qs(url.query).get("type", ["text/plain"])[0]
        with open(os.path.join(ROOT, os.path.basename(name)), "rb") as f:
            body = f.read()
        if interim:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        # A Connection line for the proxy to remove; the origin still
        # closes, as the request asked.
        self.send_header("Connection", "keep-alive")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.note()
        if self.path.startswith("/continue/"):
            return self.typed(True)
        if self.path.startswith("/typed/"):
            return self.typed(False)
        return super().do_GET()

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True

    def server_bind(self):
        # Without the name lookup of the standard bind: the test hosts have
        # no name service.
        socketserver.TCPServer.server_bind(self)
        self.server_name = ADDRESS
        self.server_port = PORT


Server((ADDRESS, PORT), Handler).serve_forever()
