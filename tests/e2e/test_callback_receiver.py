"""The demo's callback receiver (scripts/callback_receiver.py): prints each callback as it
arrives, answers 200, and refuses bodies beyond its bound."""

import http.client
import json
import os
import subprocess
import sys

from conftest import REPO, free_port, read_text, wait_until

RECEIVER = os.path.join(REPO, "scripts", "callback_receiver.py")


def post(port, body, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/callback", body=body, headers=headers)
        return conn.getresponse().status
    finally:
        conn.close()


def test_receiver_prints_each_callback_and_refuses_oversized_bodies(tmp_path):
    port = free_port()
    out_path = tmp_path / "out.txt"
    log_path = tmp_path / "callbacks.log"
    with open(out_path, "w") as out:
        proc = subprocess.Popen([sys.executable, RECEIVER, "--port", str(port),
                                 "--log", str(log_path)], stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: "listening" in read_text(out_path), 30), read_text(out_path)
        body = json.dumps({"success": True, "error": ""}).encode()
        assert post(port, body, {"Taskuuid": "t-1", "Content-Type": "application/json"}) == 200
        # A task id holding a terminal escape is shown escaped, not passed through.
        assert post(port, b"not json \x1b[2J", {"Taskuuid": "t-2\x1b"}) == 200
        assert post(port, b"x" * ((1 << 20) + 1), {"Taskuuid": "t-3"}) == 413
        assert wait_until(lambda: "task t-2" in read_text(out_path), 30)
        text = read_text(out_path)
        assert "callback /callback task t-1\n{\n  \"success\": true,\n  \"error\": \"\"\n}\n" in text
        assert "task t-2\\x1b\nnot json \\x1b[2J\n" in text
        assert "\x1b" not in text
        assert "t-3" not in text
        assert read_text(log_path) == text[text.index("["):]
    finally:
        proc.terminate()
        proc.wait(timeout=30)
