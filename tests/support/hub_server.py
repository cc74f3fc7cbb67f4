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
import json
import threading

import loopback_tls


def main():
    args = loopback_tls.parse_args(log_required=True)
    log_lock = threading.Lock()

    class Handler(loopback_tls.RouteHandler):
        def do_GET(self):
            key = loopback_tls.request_key(self)
            entry = {
                "key": key,
                "authorization": self.headers.get("Authorization"),
                "user_agent": self.headers.get("User-Agent"),
            }
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
            route = loopback_tls.load_route(args.routes, key)
            body = loopback_tls.route_body(route)
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            if route.get("content_length", True):
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.send_route_body(route, body)

    loopback_tls.serve(args, Handler)


if __name__ == "__main__":
    main()
