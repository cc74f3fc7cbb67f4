#!/usr/bin/env python3
"""A loopback HTTPS server for tests, serving answers that the test writes into a routes file.

Usage: https_server.py --cert CERT --key KEY --routes ROUTES.json --port-file FILE [--log FILE]

The server listens on 127.0.0.1 on a free port and writes that port to --port-file once it
accepts connections. The routes file is read again for every request, so a test can change
the answers between requests. It maps "host/path" (the Host header without its port, then the
path without the query) to an answer:

  status          HTTP status (200)
  file            body from this file (empty body without it)
  location        a Location header
  content_length  true: the body's length (default); false: no length, the connection closes
                  after the body; a number: announce that length instead
  truncate        send only this many bytes of the body, then drop the connection
  chunk           write the body in pieces of this size (65536)

A request without a route gets 404. Each request is appended to --log as "host/path".
"""
import threading

import loopback_tls


def main():
    args = loopback_tls.parse_args()
    log_lock = threading.Lock()

    class Handler(loopback_tls.RouteHandler):
        def do_GET(self):
            key = loopback_tls.request_key(self)
            if args.log:
                with log_lock, open(args.log, "a") as log:
                    log.write(key + "\n")
            route = loopback_tls.load_route(args.routes, key)
            body = loopback_tls.route_body(route)
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            length = route.get("content_length", True)
            if length is True:
                self.send_header("Content-Length", str(len(body)))
            elif length is False:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            self.send_route_body(route, body, route.get("chunk", 65536))

    loopback_tls.serve(args, Handler)


if __name__ == "__main__":
    main()
