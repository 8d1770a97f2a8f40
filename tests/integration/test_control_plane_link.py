"""The agent's link to its control plane, end to end: the built agent against
the built velkor-control-plane.

Heartbeats come at most every 15 s, so HeartbeatTimelineTest drives two agents
side by side through three heartbeats (about 31 s in all) in setUpClass and
each test checks one behaviour on what was observed. The cold-start tests need
one heartbeat each.
"""

import json
import os
import re
import shutil
import socket
import stat
import tempfile
import time
import unittest

from tests.integration.control_plane import ControlPlane, read_cache
from tests.integration.harness import Agent, closed_url

INTERVAL = 15
VERSION = "2026.08.01.1"


def blackhole(pipeline_id, path, **extra):
    p = {"id": pipeline_id, "parser": "json", "ingest_path": path,
         "sink": {"type": "blackhole", "config": {}}}
    p.update(extra)
    return p


def answer(pipelines, name="edge", environment="it"):
    return {"status": "ok", "accountStatus": "active", "agentStatus": "active",
            "agentName": name, "environmentName": environment,
            "pipelines": pipelines, "active_taps": []}


def post(agent, path, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    status, _, body = agent.request("POST", path, body=b'{"message":"hi"}', headers=headers)
    return status, body


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pairs_keys(pairs):
    return [k for k, _ in pairs]


class HeartbeatTimelineTest(unittest.TestCase):
    KEY_A = "it-key-agent-A-0123"
    KEY_B = "it-key-agent-B-4567"

    @classmethod
    def setUpClass(cls):
        cls.obs = {}
        cls.cp_a = ControlPlane(cls.KEY_A, answer(
            [blackhole("secure", "/secure", auth_enabled="true", auth_token="tok-secure"),
             blackhole("limited", "/limited", rate_limit_req_sec=5)], name="edge-a"))
        cls.cp_b = ControlPlane(cls.KEY_B, answer(
            [blackhole("api", "/api", auth_enabled="true", auth_token="short-token"),
             blackhole("api-v2", "/api/v2", auth_enabled="true", auth_token="long-token")]))
        env = {"VELKOR_HEARTBEAT_INTERVAL_SEC": str(INTERVAL)}
        cls.a = Agent(env={**env, "VELKOR_AGENT_API_KEY": cls.KEY_A, "VELKOR_API_URL": cls.cp_a.url})
        cls.b = Agent(env={**env, "VELKOR_AGENT_API_KEY": cls.KEY_B, "VELKOR_API_URL": cls.cp_b.url})
        try:
            cls._run_timeline()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _run_timeline(cls):
        a, b, cp_a, cp_b, obs = cls.a, cls.b, cls.cp_a, cls.cp_b, cls.obs
        started = time.monotonic()
        assert a.start() and b.start(), "agents did not start"
        obs["first_a"] = cp_a.wait_heartbeats(1, 10)
        obs["first_delay"] = time.monotonic() - started
        cp_b.wait_heartbeats(1, 10)
        assert b.wait_for_line("Successfully synchronized", 10)
        assert a.wait_for_line("Successfully synchronized", 10)

        # Phase 1, counted in the second heartbeat.
        obs["unknown"] = [post(a, "/nowhere")[0] for _ in range(3)]
        obs["unauthorised"] = [post(a, "/secure/x")[0] for _ in range(2)]
        t0 = time.monotonic()
        obs["burst"] = [post(a, "/limited/x")[0] for _ in range(11)]
        obs["burst_seconds"] = time.monotonic() - t0
        cp_a.write_answer(answer(
            [blackhole("secure", "/secure", auth_enabled="true", auth_token="tok-secure"),
             blackhole("limited", "/limited", rate_limit_req_sec=5)], name="renamed"))

        obs["prefix_before"] = cls._prefix_probes()
        obs["cache_after_first"] = read_bytes(os.path.join(b.workdir, "config", "local_cache.enc"))
        invalid = answer([{"id": "api", "ingest_path": "/api", "auth_enabled": True,
                           "sink": {"type": "blackhole"}}])
        cp_b.set_answer(200, json.dumps(invalid), count=1)

        # Second heartbeat (one interval after start).
        cp_a.wait_heartbeats(2, INTERVAL + 10)
        cp_b.wait_heartbeats(2, INTERVAL + 10)
        obs["invalid_logged"] = b.wait_for_line("Error unmarshaling routing table", 10)
        obs["prefix_after_invalid"] = cls._prefix_probes()
        obs["cache_after_invalid"] = read_bytes(os.path.join(b.workdir, "config", "local_cache.enc"))
        cp_b.set_answer(401, "")
        # Phase 2, counted in the third heartbeat.
        obs["phase2"] = [post(a, "/secure/x")[0]]

        # Third heartbeat.
        cp_a.wait_heartbeats(3, INTERVAL + 10)
        cp_b.wait_heartbeats(3, INTERVAL + 10)
        obs["deleted_logged"] = b.wait_for_line("non-200 status: 401", 10)
        obs["after_401"] = post(b, "/api/x", "short-token")
        obs["bodies_a"] = cp_a.heartbeat_bodies_ordered()
        obs["beats_a"] = cp_a.heartbeats()

    @classmethod
    def _prefix_probes(cls):
        return {(path, token): post(cls.b, path, token)[0]
                for path in ("/api/v2/x", "/api/x")
                for token in ("long-token", "short-token")}

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.a, cls.b):
            agent.close()
        for cp in (cls.cp_a, cls.cp_b):
            cp.close()

    # --- the first heartbeat ----------------------------------------------

    def test_first_heartbeat_is_sent_at_once_with_its_exact_shape(self):
        self.assertLess(self.obs["first_delay"], INTERVAL / 2)
        first = self.obs["beats_a"][0]
        self.assertTrue(first["token_matches"])
        self.assertEqual(first["content_type"], "application/json")
        body = self.obs["bodies_a"][0]
        self.assertEqual(pairs_keys(body), ["agent_id", "metrics", "pipeline_metrics", "hostname",
                                            "version", "deploymentType"])
        values = dict(body)
        with open(os.path.join(self.a.workdir, "config", "agent_id")) as f:
            self.assertEqual(values["agent_id"], f.read())
        self.assertEqual(pairs_keys(values["metrics"]),
                         ["cpu_usage", "memory_usage", "buffer_size_bytes", "routed_logs",
                          "filtered_logs", "failed_logs", "routed_log_bytes",
                          "filtered_log_bytes", "failed_log_bytes"])
        metrics = dict(values["metrics"])
        for name in ("cpu_usage", "memory_usage"):
            self.assertGreaterEqual(metrics[name], 0)
            self.assertLessEqual(metrics[name], 100)
        self.assertGreater(metrics["memory_usage"], 0)
        self.assertEqual(values["pipeline_metrics"], [])  # the empty object
        self.assertEqual(values["hostname"], socket.gethostname())
        self.assertEqual(values["version"], VERSION)
        self.assertEqual(values["deploymentType"],
                         "docker" if os.path.exists("/.dockerenv") else "binary")
        self.assertNotIn(self.KEY_A, json.dumps(self.obs["beats_a"]))

    def test_banner_is_printed_once_with_its_layout(self):
        raw = self.a.raw_lines()
        starts = [i for i, line in enumerate(raw)
                  if line == "--------- VELKOR Agent Configuration ---------"]
        self.assertEqual(len(starts), 1, raw)
        i = starts[0]
        self.assertRegex(raw[i - 1], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $")
        with open(os.path.join(self.a.workdir, "config", "agent_id")) as f:
            agent_id = f.read()
        self.assertEqual(raw[i + 1:i + 8], [
            "Agent ID:      " + agent_id,
            "Agent Key:     ..." + self.KEY_A[-4:],
            "Name:          edge-a",
            "Environment:   it",
            "Sync Interval: 15s",
            "Deployment:    " + ("docker" if os.path.exists("/.dockerenv") else "binary"),
            "----------------------------------------------",
        ])
        # The second answer renamed the agent; no second banner, and the key
        # never appears whole.
        self.assertEqual(self.obs["beats_a"][1]["answer_status"], 200)
        self.assertFalse(any(self.KEY_A in line for line in raw))

    # --- counters -----------------------------------------------------------

    def test_counters_are_reported_once(self):
        second = dict(self.obs["bodies_a"][1])
        third = dict(self.obs["bodies_a"][2])
        refused = self.obs["burst"].count(429)
        totals = dict(second["metrics"])
        self.assertEqual(totals["failed_logs"], 3 + 2 + refused)
        pipelines = dict(second["pipeline_metrics"])
        self.assertEqual(pairs_keys(second["pipeline_metrics"]), ["limited", "secure"])
        self.assertEqual(pairs_keys(pipelines["secure"]),
                         ["routed_logs", "filtered_logs", "buffer_size_bytes", "routed_log_bytes",
                          "filtered_log_bytes", "failed_logs", "failed_log_bytes"])
        self.assertEqual(dict(pipelines["secure"])["failed_logs"], 2)
        self.assertEqual(dict(pipelines["limited"])["failed_logs"], refused)
        self.assertEqual(dict(pipelines["limited"])["routed_logs"], totals["routed_logs"])

        # Only the one refusal after the second heartbeat is in the third.
        self.assertEqual(self.obs["phase2"], [401])
        totals = dict(third["metrics"])
        self.assertEqual(totals["failed_logs"], 1)
        for name in ("routed_logs", "filtered_logs", "routed_log_bytes", "filtered_log_bytes",
                     "failed_log_bytes"):
            self.assertEqual(totals[name], 0, name)
        pipelines = dict(third["pipeline_metrics"])
        self.assertEqual(dict(pipelines["secure"])["failed_logs"], 1)
        for name, value in pipelines["limited"]:
            if name != "buffer_size_bytes":
                self.assertEqual(value, 0, name)

    def test_rate_limit_of_5_gives_a_burst_of_10(self):
        burst = self.obs["burst"]
        passed = [s for s in burst if s != 429]
        self.assertEqual(burst[:10], [200] * 10)
        # A slow machine may earn a token back (one per 200 ms) during the burst.
        earned = int(self.obs["burst_seconds"] * 5)
        self.assertLessEqual(len(passed), 10 + earned)
        if earned == 0:
            self.assertEqual(burst[10], 429)

    def test_unknown_path_and_missing_token_are_refused(self):
        self.assertEqual(self.obs["unknown"], [404] * 3)
        self.assertEqual(self.obs["unauthorised"], [401] * 2)

    # --- answers ----------------------------------------------------------

    def test_longest_prefix_wins(self):
        self.assertEqual(self.obs["prefix_before"], {
            ("/api/v2/x", "long-token"): 200, ("/api/v2/x", "short-token"): 401,
            ("/api/x", "long-token"): 401, ("/api/x", "short-token"): 200})

    def test_invalid_answer_keeps_the_previous_table(self):
        self.assertIn("cannot unmarshal bool", self.obs["invalid_logged"])
        self.assertEqual(self.obs["prefix_after_invalid"], self.obs["prefix_before"])
        # Nothing of it reached the cache either.
        self.assertEqual(self.obs["cache_after_invalid"], self.obs["cache_after_first"])

    def test_401_marks_the_agent_deleted(self):
        self.assertIsNotNone(self.obs["deleted_logged"])
        self.assertEqual(self.obs["after_401"], (503, b'{"error": "Agent Deleted"}'))

    def test_cache_is_encrypted_private_and_keeps_the_last_good_table(self):
        path = os.path.join(self.b.workdir, "config", "local_cache.enc")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        plaintext, size = read_cache(path, self.KEY_B)
        self.assertEqual(size, len(plaintext) + 28)
        self.assertNotIn(b"short-token", read_bytes(path))
        table = json.loads(plaintext)
        # Written by the first answer; neither the invalid answer nor the 401 touched it.
        self.assertEqual(table["agent_status"], "active")
        self.assertEqual([r["id"] for r in table["routes"]], ["api-v2", "api"])
        self.assertEqual(table["routes"][1]["auth_token"], "short-token")
        self.assertNotIn("Limiter", plaintext.decode())


class ColdStartTest(unittest.TestCase):
    KEY = "it-key-cold-start-0001"

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="velkor-it-cold-")

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def run_agent(self, key, api_url, until):
        """Starts an agent in the shared working directory and waits for a log line."""
        agent = Agent(env={"VELKOR_AGENT_API_KEY": key, "VELKOR_API_URL": api_url,
                           "VELKOR_HEARTBEAT_INTERVAL_SEC": str(INTERVAL)},
                      workdir=self.workdir)
        self.addCleanup(agent.close)
        self.assertTrue(agent.start())
        self.assertIsNotNone(agent.wait_for_line(until, 10), agent.lines())
        return agent

    def test_500_on_a_cold_start_keeps_404(self):
        with ControlPlane(self.KEY, answer([blackhole("p", "/p")])) as cp:
            cp.set_answer(500, '{"error":"down"}')
            agent = self.run_agent(self.KEY, cp.url, "non-200 status: 500")
            self.assertEqual(post(agent, "/p/x")[0], 404)
            self.assertFalse(any("local cache" in line for line in agent.lines()))

    def test_cold_start_routes_from_the_cache_of_the_same_key_only(self):
        with ControlPlane(self.KEY, answer([blackhole("cached", "/cached")])) as cp:
            first = self.run_agent(self.KEY, cp.url, "Successfully synchronized 1 pipeline into")
            self.assertEqual(post(first, "/cached/x")[0], 200)
            self.assertEqual(first.stop(), 0)
        cache = os.path.join(self.workdir, "config", "local_cache.enc")

        offline = self.run_agent(self.KEY, closed_url(),
                                 "Successfully loaded configuration from local cache. "
                                 "Offline mode active.")
        self.assertEqual(post(offline, "/cached/x")[0], 200)
        lines = offline.lines()
        self.assertTrue(any(l.startswith("[Heartbeat] Network request failed: ") for l in lines))
        self.assertIn("[Heartbeat] Attempting to load from local cache...", lines)
        self.assertFalse(any("VELKOR Agent Configuration" in l for l in offline.raw_lines()))
        self.assertEqual(offline.stop(), 0)

        other = self.run_agent("it-key-another-one-02", closed_url(),
                               "[Heartbeat] Failed to load local cache: "
                               "cipher: message authentication failed")
        self.assertEqual(post(other, "/cached/x")[0], 404)
        self.assertEqual(other.stop(), 0)

        data = bytearray(read_bytes(cache))
        data[len(data) // 2] ^= 0x01
        with open(cache, "wb") as f:
            f.write(data)
        tampered = self.run_agent(self.KEY, closed_url(),
                                  "[Heartbeat] Failed to load local cache: "
                                  "cipher: message authentication failed")
        self.assertEqual(post(tampered, "/cached/x")[0], 404)


if __name__ == "__main__":
    unittest.main()
