"""The API document and the Swagger UI pages under /swagger/, served by the real agent."""

import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import CALLBACK_TIMEOUT, NDFS_BINARY, REPO, nfs_config

GOLDEN_DOC = os.path.join(REPO, "tests", "unit", "docs", "testdata", "doc.json")
UI_DIST = os.path.join(REPO, "node_modules", "swagger-ui-dist")
ARTIFACTS = os.environ.get("NDFS_TEST_ARTIFACTS") or os.path.join(
    os.path.dirname(NDFS_BINARY), "test-artifacts")

COMMAND_PATHS = ["/clone", "/connect", "/mount", "/ping", "/setQuota", "/storage/connect",
                 "/storage/metadata/backup", "/storage/metadata/restore", "/umount"]

JS = "application/javascript"
CSS = "text/css; charset=utf-8"


@pytest.fixture
def served(agent, fake_mount, tmp_path):
    """A running NFS agent (its start-up mount made by the fake mount program)."""
    a = agent(nfs_config(str(tmp_path / "store")), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), f"agent did not start; stderr:\n{a.stderr()}\nlog:\n{a.log()}"
    return a


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_document_and_ui_files_are_served_by_name(served):
    golden = read(GOLDEN_DOC)
    cases = [
        ("/swagger/doc.json", 200, "application/json; charset=utf-8", golden),
        ("/swagger/doc.json?x=1&y=index.html", 200, "application/json; charset=utf-8", golden),
        ("/swagger/swagger-ui.css.map", 200, CSS,
         read(os.path.join(UI_DIST, "swagger-ui.css.map"))),
        ("/swagger/swagger-ui-bundle.js", 200, JS,
         read(os.path.join(UI_DIST, "swagger-ui-bundle.js"))),
        ("/swagger/favicon-32x32.png", 200, "image/png",
         read(os.path.join(UI_DIST, "favicon-32x32.png"))),
        ("/swagger/", 404, "text/plain; charset=utf-8", b"Not Found"),
        ("/swagger/nothing-here.txt", 404, "text/plain; charset=utf-8", b"Not Found"),
    ]
    for target, status, content_type, body in cases:
        got_status, headers, got_body = served.request("GET", target)
        assert got_status == status, target
        assert headers.get("Content-Type") == content_type, target
        assert got_body == body, target

    status, headers, page = served.request("GET", "/swagger/index.html")
    assert (status, headers.get("Content-Type")) == (200, "text/html; charset=utf-8")
    assert b"<title>Swagger UI</title>" in page


def test_get_swagger_without_slash_redirects(served):
    status, headers, _ = served.request("GET", "/swagger")
    assert status == 301
    assert headers.get("Location") == "/swagger/"


def test_post_under_swagger_goes_to_the_command_dispatcher(served):
    status, headers, body = served.request("POST", "/swagger/doc.json", b"{}")
    # The dispatcher drops the first seven characters and finds no such command.
    assert (status, body) == (404, b"null")
    assert headers.get("Content-Type") == "application/json; charset=utf-8"
    assert served.wait_log("no plugin registered the path[r/doc.json], drop it")


def test_document_is_valid_swagger_2(served):
    node = shutil.which("node")
    if not node or not os.path.isdir(os.path.join(REPO, "node_modules", "@apidevtools",
                                                  "swagger-parser")):
        pytest.skip("node or @apidevtools/swagger-parser missing: run npm ci (scripts/setup.sh)")
    _, _, doc = served.request("GET", "/swagger/doc.json")
    script = """
const SwaggerParser = require("@apidevtools/swagger-parser");
const doc = JSON.parse(require("fs").readFileSync(0, "utf8"));
SwaggerParser.validate(doc).then(
  (api) => console.log(JSON.stringify({swagger: api.swagger, paths: Object.keys(api.paths)})),
  (err) => { console.error(err.message); process.exit(1); });
"""
    run = subprocess.run([node, "-e", script], input=doc, cwd=REPO, capture_output=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    checked = json.loads(run.stdout)
    assert checked == {"swagger": "2.0", "paths": COMMAND_PATHS}


def run_chromium(chromium, *args):
    """Runs headless chromium in a fresh profile; returns its standard output."""
    with tempfile.TemporaryDirectory(prefix="ndfs-chromium-") as profile:
        # As root chromium needs --no-sandbox; the machine has no outside network, so
        # everything that would reach out on its own is switched off.
        cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
               "--virtual-time-budget=20000", *args]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=240)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        assert proc.returncode == 0, f"chromium exited with {proc.returncode}"
        return out.decode("utf-8", errors="replace")


def test_browser_renders_the_command_list(served):
    chromium = shutil.which("chromium")
    if not chromium:
        pytest.skip("chromium is not installed (apt-get install -y chromium)")
    url = f"http://127.0.0.1:{served.port}/swagger/index.html"

    dom = run_chromium(chromium, "--dump-dom", url)
    # The title and the operations come only from doc.json: seeing them proves the page
    # loaded its scripts and fetched the document from its own directory.
    assert "NIMBRA-DFS API" in dom
    for path in COMMAND_PATHS:
        assert f'data-path="{path}"' in dom, path

    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, "swagger-ui.png")
    if os.path.exists(shot):
        os.remove(shot)
    run_chromium(chromium, "--window-size=1280,1600", f"--screenshot={shot}", url)
    assert os.path.getsize(shot) > 0


class Browser:
    """Headless chromium driven through the DevTools protocol on its debugging pipe (file
    descriptors 3 and 4 of the browser; one JSON message each, ended by a NUL byte), so
    no WebSocket client is needed. One page, in a fresh profile."""

    def __init__(self, chromium, profile):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def pipes_as_3_and_4():
            # Moved out of the way first: a pipe end may already be 3 or 4, and dup2 onto
            # itself would leave it closed at exec.
            read_end = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
        cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={profile}", "--remote-debugging-pipe",
               "about:blank"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     close_fds=False, preexec_fn=pipes_as_3_and_4)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]

    def call(self, method, params=None, session=None, timeout=120):
        """Sends one command and returns its result; raises on an error answer."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" not in self._buffer:
                left = deadline - time.monotonic()
                assert left > 0, f"no answer from chromium to {method}"
                if select.select([self._from_browser], [], [], left)[0]:
                    chunk = os.read(self._from_browser, 65536)
                    assert chunk, "chromium closed its debugging pipe"
                    self._buffer += chunk
            raw, self._buffer = self._buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self._next_id:
                assert "error" not in answer, (method, answer["error"])
                return answer["result"]

    def evaluate(self, expression, timeout=120):
        """The value of a JavaScript expression in the page (a promise is awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True},
                           session=self.session, timeout=timeout)
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=60)
        os.close(self._to_browser)
        os.close(self._from_browser)


# Runs in the page: waits (up to a bound that only limits a hang) until the function given
# finds something; yields it (true for an element).
WAIT_FOR = """new Promise((resolve, reject) => {
  const started = Date.now();
  const look = () => {
    const found = (%s)();
    if (found) return resolve(typeof found === "object" ? true : found);
    if (Date.now() - started > 60000) return reject(new Error("timed out: %s"));
    setTimeout(look, 100);
  };
  look();
})"""


def test_try_it_out_sends_a_command_whose_callback_arrives(served, callback):
    """The page's own "Try it out": the document names no host, so the UI sends the command
    to the agent that served it, with the two headers the document declares."""
    chromium = shutil.which("chromium")
    if not chromium:
        pytest.skip("chromium is not installed (apt-get install -y chromium)")
    task = "from-the-swagger-page"
    with tempfile.TemporaryDirectory(prefix="ndfs-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            browser.call("Page.navigate",
                         {"url": f"http://127.0.0.1:{served.port}/swagger/index.html"},
                         session=browser.session)
            ping = "#operations-default-post_ping"
            browser.evaluate(WAIT_FOR % (
                f"() => document.querySelector('{ping} .opblock-summary-control')",
                "the /ping block"))
            browser.evaluate(f"document.querySelector('{ping} .opblock-summary-control').click()")
            browser.evaluate(WAIT_FOR % (
                f"() => document.querySelector('{ping} .try-out__btn')", "Try it out"))
            browser.evaluate(f"document.querySelector('{ping} .try-out__btn').click()")
            for name, value in [("callbackurl", callback.url), ("taskuuid", task)]:
                field = f"document.querySelector(\"{ping} tr[data-param-name='{name}'] input\")"
                browser.evaluate(WAIT_FOR % (f"() => {field}", f"the {name} field"))
                browser.evaluate(f"{field}.focus()")
                browser.call("Input.insertText", {"text": value}, session=browser.session)
                # The field passes what was typed on at once when it loses the focus.
                browser.evaluate(f"{field}.blur()")
            browser.evaluate(f"document.querySelector('{ping} .execute').click()")
            status = browser.evaluate(WAIT_FOR % (
                f"() => {{ const cell = document.querySelector("
                f"'{ping} .live-responses-table tbody .response-col_status');"
                f" return cell && cell.textContent.trim(); }}", "the response"))
        finally:
            browser.close()
    assert status == "200"
    posts = callback.wait_for(1, taskuuid=task, timeout=CALLBACK_TIMEOUT)
    assert len(posts) == 1
    assert posts[0].header("Triggerurl") == "/api/v1/ping"
    assert "success" in posts[0].json()
    assert served.wait_log("request url:/api/v1/ping")


def test_a_command_without_its_headers_says_which_is_missing(served, callback):
    for headers, missing in [({}, "callbackurl"), ({"callbackurl": callback.url}, "taskuuid")]:
        status, reply_headers, body = served.request("POST", "/api/v1/ping", b"{}", headers)
        assert (status, body) == (400, b"null")
        assert reply_headers.get("X-Ndfs-Error") == f"missing header {missing}"
