#!/usr/bin/env python3
"""A loopback HTTPS server for model-hub tests, answering from a routes file the test writes.

Usage: hub_server.py --cert CERT --key KEY --routes ROUTES.json --port-file FILE --log FILE

It listens on 127.0.0.1 on a free port and writes the port to --port-file once it accepts
connections. The routes file is read again for every request and maps "host/path" (the Host
header without its port, then the path as sent, without the query) to an answer:

  status          HTTP status (200)
  file            body from this file (empty body without it)
  location        a Location header
  content_length  true: the body's length (default); false: no length, the connection closes
                  after the body
  truncate        send only this many bytes of the body, then drop the connection

A request without a route gets 404. Each request is appended to --log as one JSON line with
"key", "authorization" and "user_agent".
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
            key = host + self.path.split("?", 1)[0]
            entry = {
                "key": key,
                "authorization": self.headers.get("Authorization"),
                "user_agent": self.headers.get("User-Agent"),
            }
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
            try:
                with open(args.routes) as f:
                    route = json.load(f).get(key)
            except (OSError, ValueError):
                route = None
            if route is None:
                route = {"status": 404}
            body = b""
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            if route.get("content_length", True):
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if "truncate" in route:
                body = body[: route["truncate"]]
            self.wfile.write(body)
            self.wfile.flush()
            if "truncate" in route:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that hang up are part of the tests

    # Never outlive the test that started it, even when that test crashes.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
