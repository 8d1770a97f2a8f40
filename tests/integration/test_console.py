"""The control plane's web console in a real browser (Debian's chromium driven
by puppeteer-core from tests/peers), against the built agent and control plane:
what a person checks on the page. Screenshots go to build/console/."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import Agent

KEY = "console-test-key-0001"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARTIFACTS = os.path.join(ROOT, "build", "console")
SCRIPT = os.path.join(ROOT, "tests", "integration", "console_browser.js")
PUPPETEER = os.path.join(ROOT, "tests", "peers", "node_modules", "puppeteer-core")
CHROMIUM = "/usr/bin/chromium"
AGENT_VERSION = "2026.08.01.1"
SECRETS = ["console-route-token-0001", "Bearer console-upstream-secret-0001",
           "console-es-password-0001"]


def pipelines(cp_url):
    return {
        "status": "ok", "accountStatus": "active", "agentStatus": "active",
        "agentName": "console-test", "environmentName": "test",
        "pipelines": [
            {"id": "app", "parser": "json", "ingest_path": "/logs/app", "auth_enabled": "false",
             "previous_auth_token": SECRETS[0],
             "processors": [
                 {"type": "field_mutator", "config": {"actions": [
                     {"action_type": "add", "target_field": "env", "new_value": "test"},
                     {"action_type": "rename", "target_field": "msg", "new_value": "message"}]}},
                 {"type": "pii_scrubber", "config": {"targets": ["email"]}}],
             "sink": {"type": "http_upstream", "config": {
                 "endpointUrl": cp_url + "/sink/app", "authorizationHeader": SECRETS[1]}},
             "secondary_sink": {"type": "webhook", "config": {
                 "endpointUrl": cp_url + "/sink/app-dropped"}}},
            {"id": "search", "parser": "logfmt", "ingest_path": "/logs/search",
             "auth_enabled": "true", "auth_token": "x",
             "sink": {"type": "elasticsearch", "config": {
                 "endpoint": "http://elastic:%s@127.0.0.1:9" % SECRETS[2],
                 "password": SECRETS[2], "batchTime": "60"}}},
        ],
        "active_taps": [],
    }


def _heartbeat_count(agent):
    return sum("Successfully synchronized" in line for line in agent.lines())


class ConsoleBrowserTest(unittest.TestCase):
    """One browser session over one agent's life; each test reads one check."""

    @classmethod
    def setUpClass(cls):
        for need, what in ((CHROMIUM, "chromium (scripts/install-deps)"),
                           (PUPPETEER, "puppeteer-core (scripts/install-deps: npm ci in tests/peers)")):
            if not os.path.exists(need):
                raise RuntimeError("the console test needs %s: %s is missing" % (what, need))
        cls.cp = ControlPlane(KEY)
        cls.cp.write_answer(pipelines(cls.cp.url))
        cls.keyed = None
        cls.agent = Agent(env={"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cls.cp.url,
                               "VELKOR_HEARTBEAT_INTERVAL_SEC": "15"})
        try:
            # Listening on every interface (for a moment): the page must ask for the key.
            cls.keyed = ControlPlane(KEY, pipelines("http://127.0.0.1:9"), listen="0.0.0.0")
            assert cls.agent.start(), "the agent did not start"
            assert cls.agent.wait_for_line("Successfully synchronized", 15), "no first heartbeat"
            cls.report = cls._drive_browser()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _drive_browser(cls):
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        config = {
            "console": cls.cp.url + "/", "agent": "http://127.0.0.1:%d" % cls.agent.port,
            "pipelinesFile": cls.cp.pipelines_path, "invalidPipelines": '{"pipelines": [',
            "version": AGENT_VERSION, "tapPipeline": "app", "ingestPath": "/logs/app",
            "secrets": SECRETS, "artifacts": ARTIFACTS, "chromium": CHROMIUM,
            "keyedConsole": cls.keyed.url + "/", "key": KEY,
        }
        env = dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="1")
        proc = subprocess.Popen(["node", SCRIPT, json.dumps(config)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        stderr = []
        reader = threading.Thread(target=lambda: stderr.extend(proc.stderr), daemon=True)
        reader.start()
        killer = threading.Timer(150, proc.kill)
        killer.start()
        report = None
        try:
            for line in proc.stdout:
                message = json.loads(line)
                if message.get("wait") == "tap_applied":
                    # The tap reaches the agent with the answer to its second
                    # heartbeat; "Successfully synchronized" follows applying it.
                    deadline = time.monotonic() + 30
                    while _heartbeat_count(cls.agent) < 2 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    proc.stdin.write("ok\n" if _heartbeat_count(cls.agent) >= 2 else "timeout\n")
                    proc.stdin.flush()
                elif "results" in message:
                    report = message
            proc.wait(10)
        finally:
            killer.cancel()
            reader.join(5)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()
        if report is None:
            raise RuntimeError("the browser script gave no results: %s" % "".join(stderr)[-3000:])
        with open(os.path.join(ARTIFACTS, "report.json"), "w") as f:
            json.dump(report, f, indent=2)
        return report

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.cp.close()
        if cls.keyed:
            cls.keyed.close()

    def assertCheck(self, name):
        result = self.report["results"].get(name)
        if result is None:
            failed = {k: v for k, v in self.report["results"].items() if not v["ok"]}
            self.fail("check %s did not run; failures: %s" % (name, failed))
        self.assertTrue(result["ok"], result["detail"])

    def test_agent_appears_with_its_version(self):
        self.assertCheck("agent_appears_with_version")

    def test_plot_has_points_after_two_heartbeats(self):
        self.assertCheck("plot_has_points_after_two_heartbeats")

    def test_pipelines_view_lists_processors_and_masks_secrets(self):
        self.assertCheck("pipelines_view_masks_secrets")

    def test_tap_shows_the_record_and_the_sink_its_processed_version(self):
        self.assertCheck("tap_starts")
        self.assertCheck("tap_shows_record_and_sink_shows_processed")

    def test_stopping_the_tap_stops_the_stream(self):
        self.assertCheck("stopping_tap_stops_stream")

    def test_invalid_pipelines_file_shows_its_error(self):
        self.assertCheck("invalid_pipelines_file_shows_error")

    def test_narrow_width(self):
        self.assertCheck("narrow_width_layout")

    def test_beyond_loopback_the_page_asks_for_the_key(self):
        self.assertCheck("beyond_loopback_the_page_asks_for_the_key")

    def test_page_loads_only_its_own_files_without_errors(self):
        self.assertCheck("page_loads_only_its_own_files_without_errors")
        for shot in ("agents.png", "plots.png", "live-tap.png", "pipelines-error.png",
                     "narrow-700px.png"):
            self.assertGreater(os.path.getsize(os.path.join(ARTIFACTS, shot)), 10000, shot)
        print("\nconsole page weight: %s" % self.report["figures"])


if __name__ == "__main__":
    unittest.main()
