"""The API document and the Swagger UI pages under /swagger/, served by the real agent."""

import json
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import NDFS_BINARY, REPO, nfs_config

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
