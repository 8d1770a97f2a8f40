"""The dead-letter store and `velkor-agent dead-letter` with the built binary:
refused entries are kept, listed, and replayed into a running agent (through
its spool) or a stopped one (into its log directly)."""

import os
import subprocess
import time
import unittest

from .control_plane import ControlPlane
from .harness import BIN_DIR, Agent, Sink

KEY = "dead-letter-it-key-0123456789"


class DeadLetterTest(unittest.TestCase):
    def setUp(self):
        self.sink = Sink(status=400)
        self.addCleanup(self.sink.close)
        pipelines = [{"id": "dl", "parser": "raw", "ingest_path": "/dl",
                      "sink": {"type": "http_upstream",
                               "config": {"endpointUrl": self.sink.url + "/in"}}}]
        self.cp = ControlPlane(KEY, {"status": "ok", "accountStatus": "active",
                                     "agentStatus": "active", "pipelines": pipelines})
        self.addCleanup(self.cp.close)

    def start_agent(self, workdir=None):
        agent = Agent({"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": self.cp.url,
                       "VELKOR_DEAD_LETTER_DIR": None}, workdir=workdir)
        if workdir is None:
            agent.env["VELKOR_DEAD_LETTER_DIR"] = os.path.join(agent.workdir, "dead")
        else:
            agent.env["VELKOR_DEAD_LETTER_DIR"] = os.path.join(workdir, "dead")
        self.addCleanup(agent.close)
        self.assertTrue(agent.start())
        self.assertIsNotNone(agent.wait_for_line("Successfully synchronized", timeout=15))
        return agent

    def command(self, agent, *args):
        env = {k: agent.env[k] for k in ("PATH", "DLQ_DIR", "VELKOR_DEAD_LETTER_DIR")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return subprocess.run([os.path.join(BIN_DIR, "velkor-agent"), "dead-letter", *args],
                              env=env, capture_output=True, text=True, timeout=60)

    def refuse(self, agent, count):
        for i in range(count):
            status, _, _ = agent.request("POST", "/dl", body=("entry %d" % i).encode())
            self.assertEqual(status, 200)
        self.sink.wait_for(count)
        self.assertIsNotNone(agent.wait_for_line(
            "Upstream returned 400 for http:dl:http_upstream:", timeout=10))

    def wait_list(self, agent, fragment, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            listed = self.command(agent, "list")
            if fragment in listed.stdout or time.monotonic() > deadline:
                return listed
            time.sleep(0.1)

    def test_replay_into_a_running_agent_goes_through_its_spool(self):
        agent = self.start_agent()
        self.refuse(agent, 20)
        listed = self.wait_list(agent, "\t20\t")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("dl\thttp_upstream\t20\t", listed.stdout)
        self.assertIn("400:20", listed.stdout)

        self.sink.status = 200
        before = len(self.sink.requests)
        replay = self.command(agent, "replay", "--route", "dl")
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertIn("Handed 20 entries to the running agent", replay.stdout)
        got = self.sink.wait_for(before + 20, timeout=15)[before:]
        self.assertEqual(sorted(r["body"] for r in got),
                         sorted(("entry %d" % i).encode() for i in range(20)))
        self.assertIn("0 entries", self.command(agent, "list").stdout)
        self.assertEqual(agent.stop(), 0)

    @unittest.skipIf(os.environ.get("VELKOR_SKIP_SLOW_TESTS"), "waits for the first retry pass (20 s)")
    def test_replay_into_a_stopped_agent_is_delivered_at_its_next_start(self):
        agent = self.start_agent()
        self.refuse(agent, 5)
        self.wait_list(agent, "\t5\t")
        self.assertEqual(agent.stop(), 0)

        replay = self.command(agent, "replay")
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertIn("Replayed 5 entries into the write-ahead log", replay.stdout)
        self.sink.status = 200
        before = len(self.sink.requests)
        # The entries wait in the log like any left behind: the first retry
        # pass (20 s after start) offers them.
        again = self.start_agent(workdir=agent.workdir)
        got = self.sink.wait_for(before + 5, timeout=40)[before:]
        self.assertEqual(sorted(r["body"] for r in got),
                         sorted(("entry %d" % i).encode() for i in range(5)))
        self.assertEqual(again.stop(), 0)

    def test_without_a_directory_the_command_says_so(self):
        result = subprocess.run([os.path.join(BIN_DIR, "velkor-agent"), "dead-letter", "list"],
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("VELKOR_DEAD_LETTER_DIR is not set", result.stderr)


if __name__ == "__main__":
    unittest.main()
