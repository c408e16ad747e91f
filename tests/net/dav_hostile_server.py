#!/usr/bin/python3
"""A WebDAV server over TLS that misbehaves on purpose, for the store's tests.

    dav_hostile_server.py --certfile PEM --keyfile KEY --mode MODE [--max-seconds N]

Serves the folder "/" (always a collection) holding one file, "qor.bak"
(SIZE bytes, 0x41 "A"), keeps uploads in memory, and needs no login. Prints
its port and pid, one a line. MODE decides what goes wrong:

  stall-headers  GET: reads the request and never answers
  stall-body     GET: announces SIZE bytes, sends half, then nothing
  cut            GET: announces SIZE bytes, sends half and closes
  overlong       GET: announces SIZE bytes and sends twice as many
  drip           GET: announces SIZE bytes, sends 10 every 300 ms
  redirect       GET and PUT: 302 to another host
  nolength       PROPFIND names no getcontentlength (HEAD has it)
  lie            PROPFIND says SIZE bytes, GET announces and sends 3 * SIZE
  chunked        GET: chunked, without end (a megabyte every few ms)
  stall-put      PUT: takes the request, reads none of its body, never answers
  move-500       MOVE: 500 Internal Server Error
  move-412       MOVE: 412 Precondition Failed
  full           PUT: 507 Insufficient Storage
  basic          every request needs a Basic login (any user and password)
  ok             behaves

With --plain it serves HTTP without TLS.
"""
import argparse
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

SIZE = 100000
stop = threading.Event()
files = {"qor.bak": b"A" * SIZE}
lock = threading.Lock()
MODE = "ok"


def multistatus(entries):
    if MODE == "nolength":
        entries = [(href, None if size is None else -1) for href, size in entries]
    out = ['<?xml version="1.0" encoding="utf-8"?>', '<D:multistatus xmlns:D="DAV:">']
    for href, size in entries:
        rt = "<D:resourcetype><D:collection/></D:resourcetype>" if size is None else "<D:resourcetype/>"
        length = "" if size is None or size < 0 else "<D:getcontentlength>%d</D:getcontentlength>" % size
        out.append("<D:response><D:href>%s</D:href><D:propstat><D:prop>%s%s"
                   "<D:getlastmodified>Sun, 13 Dec 2026 10:00:00 GMT</D:getlastmodified>"
                   "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                   % (href, rt, length))
    out.append("</D:multistatus>")
    return "\n".join(out).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        if not super().parse_request():
            return False
        if MODE == "basic" and not self.headers.get("Authorization", "").startswith("Basic "):
            self.reply(401, b"login", [("WWW-Authenticate", 'Basic realm="hostile"')])
            self.close_connection = True
            return False
        return True

    def name(self):
        return unquote(self.path.lstrip("/"))

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, code, data=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def stall(self):
        self.wfile.flush()
        while not stop.wait(0.1):
            pass
        self.close_connection = True

    def do_PROPFIND(self):
        self.body()
        name = self.name()
        depth = self.headers.get("Depth", "1")
        with lock:
            listing = {k: len(v) for k, v in files.items()}
        if MODE == "lie" and "qor.bak" in listing:
            listing["qor.bak"] = SIZE
        if name == "":
            entries = [("/", None)]
            if depth != "0":
                entries += [("/" + k, v) for k, v in sorted(listing.items())]
            return self.reply(207, multistatus(entries), [("Content-Type", "application/xml")])
        if name not in listing:
            return self.reply(404)
        self.reply(207, multistatus([("/" + name, listing[name])]), [("Content-Type", "application/xml")])

    def do_HEAD(self):
        with lock:
            data = files.get(self.name())
        self.reply(404) if data is None else self.reply(200, data)

    def do_GET(self):
        with lock:
            data = files.get(self.name())
        if data is None:
            return self.reply(404)
        if MODE == "stall-headers":
            return self.stall()
        if MODE == "redirect":
            return self.reply(302, b"", [("Location", "https://other.example:1/qor.bak")])
        if MODE == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"B" * (1 << 20)
            try:
                while not stop.is_set():
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    time.sleep(0.002)
            except OSError:
                pass
            self.close_connection = True
            return
        if MODE == "lie":
            data = data * 3
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if MODE == "drip":
            try:
                for i in range(0, len(data), 10):
                    if stop.wait(0.3):
                        break
                    self.wfile.write(data[i:i + 10])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if MODE in ("stall-body", "cut"):
            self.wfile.write(data[: len(data) // 2])
            if MODE == "stall-body":
                return self.stall()
            self.wfile.flush()
            self.close_connection = True
            return
        if MODE == "overlong":
            data = data * 2
            self.close_connection = True
        self.wfile.write(data)

    def do_PUT(self):
        if MODE == "redirect":
            self.close_connection = True
            return self.reply(307, b"", [("Location", "https://other.example:1/x"), ("Connection", "close")])
        if MODE == "stall-put":
            return self.stall()
        if MODE == "full":
            self.body()  # as a server that ran out of room while writing
            return self.reply(507, b"no room")
        data = self.body()
        with lock:
            existed = self.name() in files
            files[self.name()] = data
        self.reply(204 if existed else 201)

    def do_MOVE(self):
        dest = unquote(self.headers.get("Destination", "").split("/", 3)[-1])
        if MODE in ("move-500", "move-412"):
            code = 500 if MODE == "move-500" else 412
            return self.reply(code, b"refused")
        with lock:
            if self.name() not in files:
                return self.reply(404)
            existed = dest in files
            files[dest] = files.pop(self.name())
        self.reply(204 if existed else 201)

    def do_DELETE(self):
        with lock:
            gone = files.pop(self.name(), None)
        self.reply(404 if gone is None else 204)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-reply is what these tests do


def main():
    global MODE
    p = argparse.ArgumentParser()
    p.add_argument("--certfile", required=True)
    p.add_argument("--keyfile", required=True)
    p.add_argument("--mode", default="ok")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--max-seconds", type=int, default=120)
    a = p.parse_args()
    MODE = a.mode
    server = Server(("127.0.0.1", 0), Handler)
    if not a.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.certfile, a.keyfile)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1])
    print(os.getpid(), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop.wait(a.max_seconds)
    stop.set()
    server.shutdown()
    sys.exit(0)


if __name__ == "__main__":
    main()
