"""A local RFC 3161 time-stamp server for the signing test: answers each POSTed
query with `openssl ts -reply`. It listens on a free port of 127.0.0.1 and
writes that port to PORTFILE once it is ready.

usage: tsa_server.py CONFIG CERT KEY PORTFILE
"""
import http.server
import os
import subprocess
import sys
import tempfile

config, cert, key, portfile = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers['Content-Length']))
        with tempfile.TemporaryDirectory() as work:
            query_file, reply_file = os.path.join(work, 'query'), os.path.join(work, 'reply')
            with open(query_file, 'wb') as f:
                f.write(query)
            done = subprocess.run(['openssl', 'ts', '-reply', '-config', config, '-queryfile', query_file,
                                   '-signer', cert, '-inkey', key, '-out', reply_file], capture_output=True)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors='replace'))
                self.send_error(500)
                return
            with open(reply_file, 'rb') as f:
                reply = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
