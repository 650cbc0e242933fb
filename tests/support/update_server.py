#!/usr/bin/env python3
"""A local HTTP(S) server for the update tests.

Routes come from a JSON file: {"/path": {"status": 200, "type": "application/json",
"body": "...", "file": "/abs/path", "nolength": false}}. Hostile answers: "location" (a
redirect header), "endless" (the body repeated without end), "claim" (a Content-Length other
than the body's), "then": "drop" (the connection closed after the body) or "stall" (held open,
silent, for "stall" seconds). The file is read again on every
request, so a test can change the routes while the server runs. Every request's path and
User-Agent is appended to the log file. The chosen port is printed on the first line.
"""
import http.server
import json
import ssl
import sys
import time


def main():
    routes_path, log_path = sys.argv[1], sys.argv[2]
    cert = sys.argv[3] if len(sys.argv) > 3 else None
    key = sys.argv[4] if len(sys.argv) > 4 else None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(log_path, "a", encoding="utf-8") as log:
                log.write("%s\t%s\n" % (self.path, self.headers.get("User-Agent", "")))
            with open(routes_path, encoding="utf-8") as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404, "type": "text/plain", "body": "not found"})
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            if route.get("location"):
                self.send_header("Location", route["location"])
            if route.get("endless"):
                if route.get("claim"):
                    self.send_header("Content-Length", str(route["claim"]))
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = body or b"x" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                    pass
                self.close_connection = True
                return
            if route.get("then"):
                if route.get("type"):
                    self.send_header("Content-Type", route["type"])
                self.send_header("Content-Length", str(route.get("claim", len(body) * 2)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                if route["then"] == "stall":
                    time.sleep(route.get("stall", 30))
                self.close_connection = True
                self.connection.close()
                return
            if route.get("type"):
                self.send_header("Content-Type", route["type"])
            if route.get("nolength"):
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                # Holds the body back, so a download is certainly still running meanwhile.
                time.sleep(route.get("delay", 0))
                self.wfile.write(body)
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route.get("status", 200) != 304:
                self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
