#!/usr/bin/python3
"""The tick service's page in a real browser: Debian's chromium, headless, driven over its
DevTools protocol. The simulated provider feeds the service's own market data session; the
test loads the page while quotes flow, checks that the chart drew and that the page's tick
count grows, and saves a screenshot.

    browser_test.py --tick-service BIN --provider-sim BIN --out DIR
"""
import argparse
import base64
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket  # Debian's python3-websocket

LIMIT = 60  # seconds for any one wait


class Child:
    """A child process whose output (standard error joined to it) is read line by line."""

    def __init__(self, argv, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            m = re.search(pattern, line)
            if m:
                return m
        raise RuntimeError(f"no line matching {pattern!r} from {self.proc.args[0]}")

    def stop(self):
        if self.log.closed:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)  # the output to its end, before the log is closed
        self.log.close()


class DevTools:
    """The smallest client of the DevTools protocol: one page, one call at a time."""

    def __init__(self, url):
        # No Origin header: the browser takes such clients without --remote-allow-origins.
        self.ws = websocket.create_connection(url, timeout=LIMIT, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m["result"]

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r["result"].get("value")


def until(what, check):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


PAINTED_PIXELS = """(() => {
  const c = document.querySelector('#chart canvas');
  if (!c) return 0;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
  return n;
})()"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tick-service", required=True)
    ap.add_argument("--provider-sim", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tick-browser-")
    children = []
    try:
        sim = Child([args.provider_sim, "--port", "0", "--rate", "20"],
                    os.path.join(args.out, "provider-sim.log"))
        children.append(sim)
        sim_port = sim.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        settings = os.path.join(work, "session.toml")
        with open(settings, "w") as f:
            f.write(f'store_dir = "{work}/fixstore"\n[session.TICKS]\nhost = "127.0.0.1"\n'
                    f'port = {sim_port}\nsender_comp_id = "ORLEQ1"\ntarget_comp_id = "ORLEQ"\n'
                    'username = "ORLEQ1"\nuse_proxy = false\n')
        service = Child([args.tick_service, "--listen", "127.0.0.1:0", "--data-root",
                         os.path.join(work, "ticks"), "--fix-settings", settings],
                        os.path.join(args.out, "tick-service.log"))
        children.append(service)
        port = service.wait_for(r"listening on http://127\.0\.0\.1:(\d+)").group(1)
        page_url = f"http://127.0.0.1:{port}/"

        browser = Child(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--no-first-run", "--no-default-browser-check",
                         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                         f"--user-data-dir={work}/chromium", "about:blank"],
                        os.path.join(args.out, "chromium.log"))
        children.append(browser)
        devtools_port = browser.wait_for(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/").group(1)
        with urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list",
                                    timeout=LIMIT) as r:
            targets = json.load(r)
        page = next(t for t in targets if t["type"] == "page")
        cdp = DevTools(page["webSocketDebuggerUrl"])
        cdp.call("Emulation.setDeviceMetricsOverride", width=1200, height=700,
                 deviceScaleFactor=1, mobile=False)
        cdp.call("Page.enable")
        cdp.call("Page.navigate", url=page_url)

        first = until("the first ticks on the page", lambda: cdp.evaluate("window.tickCount || 0"))
        until("the tick count to grow", lambda: cdp.evaluate("window.tickCount || 0") > first)
        until("the chart to draw", lambda: cdp.evaluate(PAINTED_PIXELS) > 2000)
        painted = cdp.evaluate(PAINTED_PIXELS)
        state = until("the feed's state", lambda: cdp.evaluate(
            "document.getElementById('state').textContent.includes('logged on') && "
            "document.getElementById('state').textContent"))
        bid = cdp.evaluate("document.getElementById('bid').textContent")
        if not re.fullmatch(r"\d+\.\d\d", bid or ""):
            raise RuntimeError(f"the bid shown is {bid!r}")
        shot = cdp.call("Page.captureScreenshot", format="png")
        path = os.path.join(args.out, "tick-page.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        service.stop()
        with open(os.path.join(args.out, "tick-service.log")) as f:
            reports = [l for l in f if "Sanitizer" in l or "runtime error" in l]
        if reports:
            raise RuntimeError(f"the tick service reported: {reports[0].strip()}")
        print(f"page drew {painted} pixels, {cdp.evaluate('window.tickCount')} ticks, "
              f"feed {state!r}, bid {bid}; screenshot {path}")
        return 0
    except Exception as e:  # noqa: BLE001 - the reason is printed and the test fails
        print(f"browser test failed: {e}", file=sys.stderr)
        return 1
    finally:
        for c in reversed(children):
            c.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
