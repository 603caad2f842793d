#!/usr/bin/python3
"""A page server on loopback for the tests of failed loads: one small page for every GET, over
TLS with the certificate and key it is given, or plain HTTP when both are "-". It prints its
port once it listens and serves until it is ended.

    tls_server.py CERT KEY PORT TITLE
"""
import http.server
import ssl
import sys

cert, key, port, title = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
PAGE = f'<!doctype html><meta charset="utf-8"><title>{title}</title><h1>{title}</h1>'.encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def get_request(self):
        sock, address = super().get_request()
        if context is not None:
            # The handshake on the request's own thread, so that one that fails holds nobody.
            sock = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


context = None
if cert != '-':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
server = Server(('127.0.0.1', port), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
