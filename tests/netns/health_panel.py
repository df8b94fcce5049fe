#!/usr/bin/python3
"""The status page's health panel of a live daemon in a headless Chromium.

Usage: health_panel.py <port> <code> <severity>   the panel lists a warning CODE of SEVERITY
       health_panel.py <port> -                    the panel says "No warnings"
"""
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def main():
    port, code = int(sys.argv[1]), sys.argv[2]
    severity = sys.argv[3] if len(sys.argv) > 3 else ""
    with tempfile.TemporaryDirectory() as profile:
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  f"--user-data-dir={profile}", "--window-size=1400,900", "--no-first-run"):
            opts.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        try:
            driver.get(f"http://localhost:{port}/status")
            panel = WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "health"))
            if code == "-":
                assert "No warnings" in panel.text, panel.text
                assert not panel.find_elements(By.TAG_NAME, "table"), panel.text
            else:
                rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] + [r.get_attribute("class")]
                        for r in panel.find_elements(By.CSS_SELECTOR, "tr") if r.find_elements(By.TAG_NAME, "td")]
                hits = [r for r in rows if r[1] == code]
                assert hits, rows
                assert hits[0][0] == severity and hits[0][-1] == severity, hits
                assert hits[0][4], hits  # the details say what is wrong
        finally:
            driver.quit()
    print("health panel ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
