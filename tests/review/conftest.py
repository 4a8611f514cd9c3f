"""What the review page's browser tests share: the programs under test, the
generator, the records' script, and Debian's headless Chromium with a
download folder."""

import json
import os
import subprocess
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

AUTOCROP = os.environ.get("KEL_AUTOCROP", "")
SCANGEN = os.environ.get("KEL_SCANGEN", "")
CHROMIUM = os.environ.get("KEL_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KEL_CHROMEDRIVER", "/usr/bin/chromedriver")
DPI = 100
PREFIX = "window.KEL_REVIEW = "


def need(program, what):
    if not program or not Path(program).is_file():
        pytest.skip("%s is not built (%s)" % (what, program))
    return program


def scan(path, options):
    """A generated scan at DPI."""
    subprocess.run([need(SCANGEN, "kel-scangen"), *options, "--dpi", str(DPI), "-o", str(path)],
                   check=True, stdout=subprocess.DEVNULL)


def autocrop(*args, cwd=None):
    return subprocess.run([need(AUTOCROP, "autocrop"), *map(str, args)], cwd=cwd,
                          capture_output=True, timeout=300)


def read_records(folder):
    """records.js as JSON: exactly the one assignment, nothing but ASCII."""
    text = (folder / "records.js").read_text(encoding="ascii")
    assert text.startswith(PREFIX) and text.endswith(";\n")
    return json.loads(text[len(PREFIX):-2])


def severe_logs(driver):
    """Console errors, CSP refusals included."""
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def cards(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#overview .card")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-dev-shm-usage", "--window-size=1280,900",
                 "--allow-file-access-from-files"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()
