#!/usr/bin/env python3
"""A stand-in update endpoint for the updater tests, on loopback only (or, for the benchmark of a
shaped link, on the address of a private network namespace).

  update_endpoint_server.py certs DIR [--ip ADDRESS]...
      Writes a test CA (ca.pem), a server certificate it signed for localhost and 127.0.0.1 (and
      each --ip address) (server.pem/server.key), a self-signed certificate for the same names (rogue.pem/rogue.key),
      and two more signed by the CA: one for another host name only (elsewhere.pem/elsewhere.key)
      and one for localhost and 127.0.0.1 that has expired (expired.pem/expired.key).

  update_endpoint_server.py serve --cert C --key K --root DIR [--http] [--other-cert C --other-key K]
                                  [--also NAME C K]... [--host ADDRESS]
      Serves HTTPS on 127.0.0.1 (or --host: an address of a network namespace's own) (plain HTTP too with --http, and HTTPS with a second certificate
      with --other-cert, and one more HTTPS server per --also) on free ports and prints one JSON
      line {"https": port, "http": port-or-null, "other": port-or-null, NAME: port...} once
      listening. Every request is appended to
      DIR/requests.log as a JSON line {"port", "path", "headers"} before it is answered.

Routes (GET):
  /status/<code>      that status with an empty body
  /html               200 with an HTML page
  /file/<name>        200 with DIR/<name> as application/json (404 if missing)
  /redirect?to=<url>  302 to that address
  /truncated          200 announcing 1000 bytes, sending 10, then closing the connection
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import ssl
import subprocess
import sys
import threading
import urllib.parse

LOG_LOCK = threading.Lock()


def make_certs(directory, addresses=()):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    san = "subjectAltName=DNS:localhost,IP:127.0.0.1"
    run("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
        "-subj", "/CN=Update Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write(san + "".join(",IP:" + address for address in addresses) + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "3", "-extfile", "server.ext")
    run("req", "-x509", "-new", *ec, "-keyout", "rogue.key", "-out", "rogue.pem", "-days", "3",
        "-subj", "/CN=localhost", "-addext", san)

    def signed_by_ca(name, subject, alt_names, days):
        run("req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject)
        with open(os.path.join(directory, name + ".ext"), "w") as ext:
            ext.write(alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", days, "-extfile", name + ".ext")

    # A valid certificate from the trusted CA, but for a name the client never asks for.
    signed_by_ca("elsewhere", "/CN=update.elsewhere.example",
                 "subjectAltName=DNS:update.elsewhere.example", "3")
    # The right names and the trusted CA, but its validity ended a day before it began.
    signed_by_ca("expired", "/CN=localhost", san, "-1")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def log_request_line(self):
        entry = {"port": self.server.server_address[1], "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with LOG_LOCK, open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", content_type="text/plain", extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        match = re.fullmatch(r"/status/(\d{3})", url.path)
        if match:
            code = int(match.group(1))
            return self.reply(code, b"" if code == 204 else b"status %d\n" % code)
        if url.path == "/html":
            return self.reply(200, b"<!doctype html><html><body>Not here</body></html>\n",
                              "text/html")
        match = re.fullmatch(r"/file/([A-Za-z0-9_.+-]+)", url.path)
        if match:
            path = os.path.join(self.root, match.group(1))
            if not os.path.isfile(path):
                return self.reply(404, b"not found\n")
            with open(path, "rb") as f:
                return self.reply(200, f.read(), "application/json")
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            return self.reply(302, b"", extra=[("Location", target)])
        if url.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"version":')
            self.wfile.flush()
            self.close_connection = True
            return None
        return self.reply(404, b"no such route\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up are part of the tests.
        pass


def serve(args):
    Handler.root = args.root

    def secure_server(cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server((args.host, 0), Handler)
        # The handshake happens in the request's own thread, so a failing client cannot stall others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        return server

    secure = secure_server(args.cert, args.key)
    plain = Server((args.host, 0), Handler) if args.http else None
    other = secure_server(args.other_cert, args.other_key) if args.other_cert else None
    also = {name: secure_server(cert, key) for name, cert, key in args.also}
    servers = [server for server in (secure, plain, other, *also.values()) if server]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = {"https": secure.server_address[1],
             "http": plain.server_address[1] if plain else None,
             "other": other.server_address[1] if other else None}
    ports.update({name: server.server_address[1] for name, server in also.items()})
    print(json.dumps(ports), flush=True)
    threading.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    certs = sub.add_parser("certs")
    certs.add_argument("directory")
    certs.add_argument("--ip", action="append", default=[], metavar="ADDRESS")
    serve_parser = sub.add_parser("serve")
    serve_parser.add_argument("--cert", required=True)
    serve_parser.add_argument("--key", required=True)
    serve_parser.add_argument("--root", required=True)
    serve_parser.add_argument("--http", action="store_true")
    serve_parser.add_argument("--other-cert")
    serve_parser.add_argument("--other-key")
    serve_parser.add_argument("--also", nargs=3, action="append", default=[],
                              metavar=("NAME", "CERT", "KEY"))
    serve_parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    if args.command == "certs":
        make_certs(args.directory, args.ip)
    else:
        serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
