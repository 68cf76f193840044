"""Drives `zelkctl board serve` pages in headless Chromium (Selenium) and
reports what it saw as one JSON object on stdout; the C++ test
(panel_test.cpp) judges it. Run with Debian's /usr/bin/python3, in the
network namespace from which the application answers on UDP.

The application's page: its identity, the LED states seen over a few
seconds, the buzzer's beeps (with the sound on), the UDP answers after a
click on the MD button and after key
presses (by keyboard and by mouse), the debug prints in the log, and an
input line toggled by a click, and a screenshot ("-app" added to its name).
The lcd example's page: the displayed image's pixels against `zelkctl board
screen`, and a screenshot.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By


def start_panel(zelkctl, work_dir):
    """Starts a panel server on a free loopback port; (process, URL)."""
    proc = subprocess.Popen([zelkctl, "-C", work_dir, "board", "serve", "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, line[line.index("http://"):].strip()


def ask_app(ip, timeout=1.0):
    """One datagram to the application; its answer or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(b"?", (ip, 5000))
        try:
            return s.recv(256).decode(errors="replace")
        except socket.timeout:
            return None


def poll(fn, seconds, interval=0.1):
    """fn() until it is truthy or the time is up; its last value."""
    deadline = time.monotonic() + seconds
    value = fn()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = fn()
    return value


def wait_live(driver, url):
    driver.get(url)
    return poll(lambda: driver.find_element(By.ID, "status").get_attribute("data-connected") == "true", 15)


def board(zelkctl, work_dir, *request):
    r = subprocess.run([zelkctl, "-C", work_dir, "board", *request], capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def led_states(driver, seconds):
    """The (red, green) states the page shows, sampled, repeats dropped."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = driver.execute_script(
            "return [document.getElementById('led-red').dataset.on, document.getElementById('led-green').dataset.on]")
        if not seen or seen[-1] != state:
            seen.append(state)
        time.sleep(0.03)
    return seen


def key_events(ip, wanted, seconds):
    """Asks the application until the key event `wanted` ("KIND,CODE") comes;
    every answer seen."""
    answers = []
    def look():
        a = ask_app(ip)
        if a:
            answers.append(a)
        return a is not None and a.endswith("key=" + wanted)
    poll(look, seconds, 0.05)
    return answers


def check_app(driver, args, report):
    report["app_live"] = wait_live(driver, args.app_url)
    poll(lambda: driver.find_element(By.ID, "ip").text == args.device_ip, 10)
    report["identity"] = {k: driver.find_element(By.ID, k).text for k in ("project", "mac", "ip")}
    report["leds"] = led_states(driver, 3.0)

    report["button_before"] = poll(lambda: ask_app(args.device_ip), 10)
    driver.find_element(By.ID, "sound").click()
    report["sound"] = driver.find_element(By.ID, "sound").text
    md = driver.find_element(By.ID, "md")
    ActionChains(driver).click_and_hold(md).pause(0.2).release(md).perform()
    report["button_after"] = poll(lambda: (lambda a: a if a and a.startswith("button=1") else None)(ask_app(args.device_ip)), 10)
    # The application beeps twice for the press.
    buzzer_on = []
    def two_beeps():
        buzzer_on.append(driver.find_element(By.ID, "buzzer").get_attribute("data-on") == "true")
        return driver.find_element(By.ID, "beeps").text == "2 beeps"
    poll(two_beeps, 10, 0.03)
    report["beeps"] = driver.find_element(By.ID, "beeps").text
    report["buzzer_seen_on"] = any(buzzer_on)

    # "5" on the keyboard: row 1, column 1 of the 4x4 keypad, code 17;
    # a click on "D": row 3, column 3, code 51. Pressed events are kind 2.
    body = driver.find_element(By.TAG_NAME, "body")
    poll(lambda: driver.find_elements(By.CSS_SELECTOR, "#keypad button"), 10)
    report["keys_shown"] = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#keypad button")]
    ActionChains(driver).key_down("5", body).key_up("5", body).perform()
    report["keyboard_key"] = key_events(args.device_ip, "2,17", 10)
    key_d = driver.find_element(By.CSS_SELECTOR, "#keypad button[data-code='51']")
    ActionChains(driver).click(key_d).perform()
    report["clicked_key"] = key_events(args.device_ip, "2,51", 10)

    report["log"] = poll(lambda: (lambda t: t if "button pressed" in t else None)(driver.find_element(By.ID, "log").text), 10) \
        or driver.find_element(By.ID, "log").text

    line = args.input_line
    report["input_before"] = board(args.zelkctl, args.app_dir, "get", line)
    driver.find_element(By.CSS_SELECTOR, f"#lines button[data-line='{line}']").click()
    report["input_after"] = poll(lambda: (lambda v: v if v != report["input_before"] else None)(
        board(args.zelkctl, args.app_dir, "get", line)), 5) or report["input_before"]
    report["input_shown"] = poll(lambda: driver.find_element(
        By.CSS_SELECTOR, f"#lines button[data-line='{line}']").get_attribute("data-level") == report["input_after"], 5)
    report["output_clickable"] = driver.find_element(By.CSS_SELECTOR, "#lines button[data-line='6']").is_enabled()
    driver.save_screenshot(args.screenshot.replace(".png", "-app.png"))


# The displayed image drawn at its own size: its RGB bytes, row by row.
IMAGE_PIXELS = """
const img = document.getElementById('screen');
if (!img.complete || img.naturalWidth === 0) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let hex = '';
for (let i = 0; i < d.length; i += 4) {
  for (let k = 0; k < 3; ++k) hex += (d[i + k] < 16 ? '0' : '') + d[i + k].toString(16);
}
return [c.width, c.height, hex, img.getBoundingClientRect().width, getComputedStyle(img).imageRendering];
"""


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)  # P6, width, height, 255, pixels
    return int(parts[1]), int(parts[2]), parts[4]


def check_lcd(driver, args, report):
    report["lcd_live"] = wait_live(driver, args.lcd_url)
    ppm = os.path.join(tempfile.mkdtemp(), "screen.ppm")
    result = {"differ": -1}

    def same():
        shown = driver.execute_script(IMAGE_PIXELS)
        if board(args.zelkctl, args.lcd_dir, "screen", ppm) == "" or shown is None:
            return False
        width, height, pixels = read_ppm(ppm)
        got = bytes.fromhex(shown[2])
        result.update(width=shown[0], height=shown[1], ppm_width=width, ppm_height=height,
                      shown_width=shown[3], rendering=shown[4],
                      differ=sum(1 for i in range(0, min(len(got), len(pixels)), 3) if got[i:i + 3] != pixels[i:i + 3])
                      + abs(len(got) - len(pixels)) // 3)
        return result["differ"] == 0

    poll(same, 30, 0.3)
    report["lcd"] = result
    time.sleep(0.3)
    driver.save_screenshot(args.screenshot)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zelkctl", required=True)
    p.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    p.add_argument("--app-dir", required=True)
    p.add_argument("--lcd-dir", required=True)
    p.add_argument("--device-ip", required=True)
    p.add_argument("--input-line", required=True)
    p.add_argument("--screenshot", required=True)
    args = p.parse_args()

    servers = []
    report = {}
    driver = None
    try:
        for work_dir in (args.app_dir, args.lcd_dir):
            servers.append(start_panel(args.zelkctl, work_dir))
        args.app_url, args.lcd_url = servers[0][1], servers[1][1]
        options = webdriver.ChromeOptions()
        for a in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1180,1000",
                  "--user-data-dir=" + tempfile.mkdtemp()):
            options.add_argument(a)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(args.chromedriver), options=options)
        check_app(driver, args, report)
        check_lcd(driver, args, report)
        report["browser_errors"] = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    except Exception as e:  # reported, judged by the C++ side
        report["exception"] = f"{type(e).__name__}: {e}"
    finally:
        if driver is not None:
            driver.quit()
        for proc, _ in servers:
            proc.terminate()
            try:
                report.setdefault("server_exits", []).append(proc.wait(timeout=10))
            except subprocess.TimeoutExpired:
                proc.kill()
                report.setdefault("server_exits", []).append("killed")
    print(json.dumps(report))


if __name__ == "__main__":
    sys.exit(main())
