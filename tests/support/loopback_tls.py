"""The serving side shared by the loopback HTTPS test servers (https_server.py, hub_server.py).

Each server keeps its own request handler; this module parses the common options, reads the
routes file, writes bodies and runs the handler over TLS on 127.0.0.1 on a free port, writing
that port to --port-file once it accepts connections.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import threading
import time


def parse_args(log_required=False):
    """The options every loopback server takes: --cert --key --routes --port-file --log."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=log_required)
    return parser.parse_args()


def request_key(handler):
    """ "host/path": the Host header without its port, then the path without the query."""
    host = (handler.headers.get("Host") or "").rsplit(":", 1)[0]
    return host + handler.path.split("?", 1)[0]


def load_route(routes_file, key):
    """The answer for `key`, read afresh so tests can change it between requests; 404 if none."""
    try:
        with open(routes_file) as f:
            route = json.load(f).get(key)
    except (OSError, ValueError):
        route = None
    return {"status": 404} if route is None else route


def route_body(route):
    """The body a route names with "file", or an empty one."""
    if "file" not in route:
        return b""
    with open(route["file"], "rb") as f:
        return f.read()


class RouteHandler(http.server.BaseHTTPRequestHandler):
    """Base of each server's handler: HTTP/1.1, no console log, and the body writer."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def send_route_body(self, route, body, chunk=None):
        """Writes `body` (in pieces of `chunk` bytes, or at once); with "truncate" in the route,
        only that many bytes, then the connection drops."""
        if "truncate" in route:
            body = body[: route["truncate"]]
        step = chunk or max(len(body), 1)
        for start in range(0, len(body), step):
            self.wfile.write(body[start : start + step])
        self.wfile.flush()
        if "truncate" in route:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up are part of the tests


def _exit_with_parent():
    # Never outlive the test that started it, even when that test crashes.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()


def serve(args, handler_class):
    """Serves `handler_class` over TLS until the parent goes away or the process is stopped."""
    _exit_with_parent()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = _Server(("127.0.0.1", 0), handler_class)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    server.serve_forever()
