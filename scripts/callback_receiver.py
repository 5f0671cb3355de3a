#!/usr/bin/python3
"""A callback receiver for trying the agent by hand: listens on 127.0.0.1, answers every
POST with 200 and prints each callback as it arrives (time, task id, JSON body).

    scripts/callback_receiver.py [--port 9999] [--log FILE]

Then send commands with the header "callbackurl: http://127.0.0.1:<port>/callback".
"""

import argparse
import datetime
import http.server
import json
import sys

MAX_BODY = 1 << 20  # a callback body is small; refuse anything larger


def printable(text):
    """``text`` with control characters escaped, so a body cannot forge terminal output."""
    return "".join(c if c.isprintable() or c == "\n" else f"\\x{ord(c):02x}" for c in text)


class Handler(http.server.BaseHTTPRequestHandler):
    log_file = None

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_error(413 if length > MAX_BODY else 400)
            self.discard(length)
            return
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
        self.report(body)

    def discard(self, length):
        """Reads and drops what the client still sends (a bounded amount, briefly) after a
        refusal: closing with unread data would reset the connection, and the client could
        lose the answer while it is still sending."""
        self.wfile.flush()
        self.connection.settimeout(5)
        left = min(length, 16 * MAX_BODY) if length > 0 else 0
        try:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)
        except OSError:
            pass

    def do_GET(self):
        self.send_error(405, "callbacks are POSTs")

    def report(self, body):
        try:
            shown = json.dumps(json.loads(body), indent=2, ensure_ascii=True)
        except ValueError:
            shown = printable(body.decode("utf-8", "replace"))
        when = datetime.datetime.now().strftime("%H:%M:%S")
        task = printable(self.headers.get("Taskuuid", "-"))
        text = f"[{when}] callback {printable(self.path)} task {task}\n{shown}\n"
        sys.stdout.write(text)
        sys.stdout.flush()
        if self.log_file:
            with open(self.log_file, "a") as f:
                f.write(text)

    def log_message(self, *args):
        pass  # report() prints what matters


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9999)
    parser.add_argument("--log", help="also append every callback to this file")
    args = parser.parse_args()
    Handler.log_file = args.log
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"callback receiver: listening on http://127.0.0.1:{server.server_address[1]}/callback",
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
