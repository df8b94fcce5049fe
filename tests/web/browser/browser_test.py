#!/usr/bin/python3
"""The pages in a real headless Chromium, a cross-site attack on the API, and /metrics through
Prometheus' own text-format parser.

Usage: browser_test.py <fake_node_server> [screenshot.png]
"""
import http.server
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Output:
    """Collects the fake server's standard output lines on a thread."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
            time.sleep(0.05)
        return None

    def count(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.search(pattern, line))


def attack_page(port):
    target = f"http://localhost:{port}/api/disconnect"
    return f"""<!DOCTYPE html><html><body>
<img src="{target}">
<iframe name="sink"></iframe>
<form id="f" method="POST" action="{target}" target="sink"><input name="x" value="1"></form>
<script>
document.getElementById("f").submit();
fetch("{target}", {{mode: "no-cors"}}).catch(() => {{}});
fetch("{target}", {{mode: "cors"}}).catch(() => {{}});
</script>
<p id="done">sent</p>
</body></html>""".encode()


def serve_attacker(port):
    page = attack_page(port)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    # 127.0.0.1 is another site than localhost: the requests it causes are cross-site.
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              f"--user-data-dir={profile}", "--window-size=1400,900", "--no-first-run",
              "--disable-background-networking", "--disable-component-update"):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def check_pages(driver, port, screenshot):
    base = f"http://localhost:{port}"
    driver.get(base + "/status")
    wait = WebDriverWait(driver, 10)
    stamp = wait.until(lambda d: d.find_element(By.ID, "displayDateTime").text)
    check(re.fullmatch(r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}", stamp) is not None,
          f"footer script fills displayDateTime ({stamp!r})")
    check("node <one> & \"two\"" in driver.find_element(By.TAG_NAME, "table").text, "status page shows the name as text")
    panel = driver.find_element(By.ID, "health")
    rows = panel.find_elements(By.CSS_SELECTOR, "tr")
    check([r.get_attribute("class") for r in rows[1:]] == ["error", "warning"],
          "the health panel lists the error first, then the warning")
    cells = [c.text for c in rows[2].find_elements(By.TAG_NAME, "td")]
    check(cells[:3] == ["warning", "peer-stale", "peer <b>2</b>"] and cells[4] == "nothing received & \"quoted\"",
          f"a warning's subject and text are shown as text ({cells})")
    colours = {r.get_attribute("class"): r.value_of_css_property("background-color") for r in rows[1:]}
    check(colours["error"] != colours["warning"], f"error and warning rows are told apart ({colours})")

    driver.find_element(By.CSS_SELECTOR, "input[value^='Peers']").click()
    wait.until(lambda d: d.current_url.startswith(base + "/peers"))
    rows = driver.find_elements(By.CSS_SELECTOR, "table tr")
    cells = [len(r.find_elements(By.CSS_SELECTOR, "td, th")) for r in rows]
    check(cells == [12, 12, 6, 12], f"peers button shows the peers page with 12/6-cell rows ({cells})")
    check("%d" in driver.page_source and "<b>%d" not in driver.page_source, "a markup name is shown as text")
    if screenshot:
        driver.save_screenshot(screenshot)

    driver.find_element(By.CSS_SELECTOR, "input[value^='Status']").click()
    wait.until(lambda d: d.current_url.startswith(base + "/status"))
    check(driver.find_element(By.TAG_NAME, "h1").text == "Status", "status button returns to the status page")

    driver.get(base + "/wireguard")
    check(driver.find_element(By.TAG_NAME, "h1").text == "Wireguard", "the WireGuard page loads")


def check_cross_site(driver, port, out):
    attacker = serve_attacker(port)
    try:
        refused_before = out.count(r"refused")
        driver.get(f"http://127.0.0.1:{attacker.server_address[1]}/")
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "done"))
        # The image, the form and the fetches all reach the server and are all refused.
        deadline = time.time() + 10
        while time.time() < deadline and out.count(r"refused") - refused_before < 3:
            time.sleep(0.1)
        time.sleep(1)
        refused = out.count(r"refused") - refused_before
        check(refused >= 3, f"cross-site requests reached the server and were refused ({refused})")
        check(out.count(r"^DISCONNECT$") == 0, "no cross-site request disconnected the node")
    finally:
        attacker.shutdown()


def check_metrics(port):
    with urllib.request.urlopen(f"http://localhost:{port}/metrics", timeout=10) as r:
        ctype = r.headers["Content-Type"]
        text = r.read().decode()
    check(ctype.startswith("text/plain; version=0.0.4"), f"metrics content type ({ctype})")
    families = {f.name: f for f in text_string_to_metric_families(text)}
    check(families["veltrane_tunnel_capacity"].samples[0].value == 2048, "tunnel capacity")
    check(families["veltrane_tunnels"].samples[0].value == 3, "tunnel count")
    check(80 <= families["veltrane_seconds_since_login"].samples[0].value <= 200, "seconds since login")
    check("veltrane_seconds_since_last_receive" not in families, "no last-receive figure before any message")
    names = sorted(s.labels["name"] for s in families["veltrane_peer_status"].samples)
    check(names == sorted(["peer-0", "peer-1", "odd \"name\" \\ with\nnewline <b>%d"]),
          f"peer labels survive escaping ({names})")
    rx = {s.labels["name"]: s.value for s in families["veltrane_peer_received_bytes"].samples}
    check(rx.get("peer-0") == 1234 and "peer-1" not in rx, f"rx bytes only for peers WireGuard knows ({rx})")
    rtt = {s.labels["name"]: s.value for s in families["veltrane_peer_probe_rtt_average_milliseconds"].samples}
    check(rtt.get("peer-0") == 25, "average probe RTT")
    warnings = {s.labels["code"]: s.value for s in families["veltrane_health_warnings"].samples}
    check(warnings == {"controller-unreachable": 0, "peer-stale": 1, "ufw-port-blocked": 1},
          f"one health gauge per code, 0 where none stands ({warnings})")


def main():
    server = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else None
    proc = subprocess.Popen([server], stdout=subprocess.PIPE, text=True)
    out = Output(proc)
    try:
        m = out.wait_for(r"^PORT (\d+)$")
        if not m:
            print("FAIL the server did not start")
            return 1
        port = int(m.group(1))
        check_metrics(port)
        with tempfile.TemporaryDirectory() as profile:
            driver = browser(profile)
            try:
                check_pages(driver, port, screenshot)
                check_cross_site(driver, port, out)
            finally:
                driver.quit()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
