"""A page in headless chromium calls the mock server across origins: the
page comes from one loopback port, the mock answers on another, and the
fetch sends a custom header and a JSON body, so the browser sends a CORS
preflight first. Host, page server and browser share a network namespace
that has only the loopback interface."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import conftest
from mock_fixtures import dataset, example, route, wait_until

PAGE_PORT = 18080

pytestmark = pytest.mark.skipif(
    shutil.which("chromium") is None or shutil.which("unshare") is None or os.geteuid() != 0,
    reason="needs chromium, unshare and root for a private network namespace")

PAGE = """<!doctype html><html><body><pre id="out">pending</pre><script>
fetch("http://127.0.0.1:%(port)d/mock/web/items", {
  method: "POST",
  headers: {"Content-Type": "application/json", "X-Client": "page"},
  body: JSON.stringify({name: "new item"}),
}).then(r => r.text().then(t => "status " + r.status + " " + t))
  .catch(e => "failed " + e)
  .then(text => { document.getElementById("out").textContent = text; });
</script></body></html>
"""


@pytest.fixture
def netns_host(start_host, tmp_path, monkeypatch):
    """A zolvet-host in its own network namespace with only loopback up."""
    wrapper = tmp_path / "host-in-netns.sh"
    wrapper.write_text("#!/bin/sh\nexec unshare -n -- sh -c 'ip link set lo up && exec \"$0\" \"$@\"' "
                       f"'{conftest.HOST}' \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "HOST", str(wrapper))
    return start_host()


def in_netns(host, *cmd, **kw):
    return ["nsenter", f"--net=/proc/{host.proc.pid}/ns/net", *cmd], kw


def test_page_fetch_passes_the_preflight(netns_host, tmp_path):
    host = netns_host
    status = host.call("mock_start", {"dataset": dataset(route(
        "web", "POST", "/items",
        example("other", '{"wrong":true}'),
        example("page", '{"id":7,"name":"new item"}', status=201, matchHeaders=[{"key": "x-client", "value": "page"}]),
    )), "preferredPort": 0})
    site = tmp_path / "site"
    site.mkdir()
    (site / "page.html").write_text(PAGE % {"port": status["port"]})

    cmd, _ = in_netns(host, "/usr/bin/python3", "-m", "http.server", str(PAGE_PORT), "--bind", "127.0.0.1",
                      "--directory", str(site))
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        def page_server_up():
            probe = subprocess.run(in_netns(host, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                            f"http://127.0.0.1:{PAGE_PORT}/page.html")[0],
                                   capture_output=True, text=True)
            return probe.stdout == "200"
        wait_until(page_server_up, what="page server")
        cmd, _ = in_netns(host, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                          "--disable-background-networking", "--no-first-run",
                          f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=10000",
                          "--dump-dom", f"http://127.0.0.1:{PAGE_PORT}/page.html")
        dom = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
    finally:
        server.terminate()
        server.wait(10)
        log = server.stderr.read()
    text = dom.split('<pre id="out">', 1)[1].split("</pre>", 1)[0]
    assert text.startswith("status 201 "), text
    assert json.loads(text[len("status 201 "):]) == {"id": 7, "name": "new item"}
    # A custom header and a JSON body make the browser ask first: had the
    # preflight failed, the fetch would have been refused.
    assert "GET /page.html" in log
