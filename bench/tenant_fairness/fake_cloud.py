"""A stand-in for Grafana Cloud's management API for the tenant fairness
benchmark: HTTPS on loopback with the certificate CERT and key KEY, each
answer after DELAY seconds (a real Cloud API takes its time, so that the
server's Cloud operations stay busy), for any bearer token:

  GET /api/orgs/{org}/instances  one stack of that organisation
  GET /api/v1/accesspolicies     no access policies
  anything else                  404

Writes the port it listens on to PORT_FILE once it listens.

  fake_cloud.py CERT KEY DELAY PORT_FILE"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import time

cert, key, delay, port_file = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        time.sleep(delay)
        path = self.path.split("?", 1)[0]
        if not self.headers.get("Authorization", "").startswith("Bearer "):
            return self.answer(401, {"code": "InvalidCredentials", "message": "Invalid credentials"})
        if path.startswith("/api/orgs/") and path.endswith("/instances"):
            org = path[len("/api/orgs/"):-len("/instances")]
            return self.answer(200, {"items": [{
                "id": 77, "orgId": int(org) if org.isdigit() else 1234, "orgSlug": "acme",
                "regionSlug": "prod-eu-west-2", "slug": "acme", "url": "https://acme.grafana.net",
                "hmInstancePromUrl": "https://prometheus-acme.grafana.net", "hmInstancePromId": 11,
                "hlInstanceUrl": "https://logs-acme.grafana.net", "hlInstanceId": 22}]})
        if path == "/api/v1/accesspolicies":
            return self.answer(200, {"items": []})
        return self.answer(404, {"code": "NotFound", "message": "no such route"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
# The handshake in each request's own thread, not in the one that accepts.
server.socket = context.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
