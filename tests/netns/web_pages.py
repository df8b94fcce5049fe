#!/usr/bin/python3
"""The three pages of a live daemon in a headless Chromium; saves the peers page as a picture.

Usage: web_pages.py <port> <screenshot.png>
"""
import re
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def main():
    port, screenshot = int(sys.argv[1]), sys.argv[2]
    base = f"http://localhost:{port}"
    with tempfile.TemporaryDirectory() as profile:
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  f"--user-data-dir={profile}", "--window-size=1900,480", "--no-first-run"):
            opts.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        try:
            driver.get(base + "/")
            wait = WebDriverWait(driver, 10)
            wait.until(lambda d: d.find_element(By.ID, "displayDateTime").text)
            cells = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "table td")]
            assert cells[:6] == ["Name", "laptop", "Domain", "demo", "Role", "U"], cells[:6]
            assert "Logged In" in cells, cells

            driver.find_element(By.CSS_SELECTOR, "input[value^='Peers']").click()
            wait.until(lambda d: d.current_url.startswith(base + "/peers"))
            rows = driver.find_elements(By.CSS_SELECTOR, "table tr")
            web = [r for r in rows if r.find_elements(By.TAG_NAME, "td") and
                   r.find_elements(By.TAG_NAME, "td")[0].text == "web"]
            assert web, "no row for the peer web"
            row = [c.text for c in web[0].find_elements(By.TAG_NAME, "td")]
            assert len(row) == 12, row
            assert int(row[6]) > 0 and re.fullmatch(r"\d+ secs ago", row[8]), row
            driver.save_screenshot(screenshot)

            driver.get(base + "/wireguard")
            assert driver.find_element(By.TAG_NAME, "h1").text == "Wireguard"
            assert len(driver.find_elements(By.CSS_SELECTOR, "table")[1].find_elements(By.TAG_NAME, "tr")) == 2
        finally:
            driver.quit()
    print("pages ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
