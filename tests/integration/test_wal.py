"""The write-ahead log's directory and store as the built agent opens them."""

import os
import signal
import stat
import time
import unittest

from .control_plane import ControlPlane
from .harness import Agent, Sink

KEY = "wal-it-key-0123456789"


class WalStartupTest(unittest.TestCase):
    def agent(self, env=None, **kwargs):
        agent = Agent(env, **kwargs)
        self.addCleanup(agent.close)
        return agent

    def test_store_is_created_under_dlq_dir(self):
        agent = self.agent()
        self.assertTrue(agent.start())
        wal_path = os.path.join(agent.env["DLQ_DIR"], "velkor_wal")
        self.assertIn("[WAL] Initialized LevelDB at %s" % wal_path, agent.lines())
        self.assertEqual(stat.S_IMODE(os.stat(wal_path).st_mode), 0o750)
        self.assertEqual(agent.stop(), 0)

    def test_second_agent_on_the_same_store_exits_one(self):
        first = self.agent()
        self.assertTrue(first.start())
        second = self.agent({"DLQ_DIR": first.env["DLQ_DIR"]})
        self.assertFalse(second.start())
        self.assertEqual(second.wait_exit(), 1)
        wal_path = os.path.join(first.env["DLQ_DIR"], "velkor_wal")
        message = second.wait_for_line("[WAL] Failed to open LevelDB at %s: " % wal_path)
        self.assertIsNotNone(message)
        self.assertIn("lock", message)
        self.assertFalse([l for l in second.lines() if l.startswith("Starting velkor-agent")])
        # The first agent still holds and uses its store.
        self.assertEqual(first.request("GET", "/health")[0], 200)
        self.assertEqual(first.stop(), 0)

    def test_directory_that_cannot_be_created_exits_one(self):
        agent = self.agent()
        blocker = os.path.join(agent.workdir, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        agent.env["DLQ_DIR"] = blocker
        self.assertFalse(agent.start())
        self.assertEqual(agent.wait_exit(), 1)
        wal_path = os.path.join(blocker, "velkor_wal")
        self.assertIsNotNone(
            agent.wait_for_line("[WAL] Failed to create wal directory %s: " % wal_path))

    def test_planted_store_directory_exits_one(self):
        # A world-writable velkor_wal holding a link, as someone could plant
        # under /tmp before the agent's first start: refused, nothing written.
        agent = self.agent()
        wal_path = os.path.join(agent.env["DLQ_DIR"], "velkor_wal")
        os.makedirs(wal_path)
        os.chmod(wal_path, 0o777)
        target = os.path.join(agent.workdir, "outside")
        os.symlink(target, os.path.join(wal_path, "LOCK"))
        self.assertFalse(agent.start())
        self.assertEqual(agent.wait_exit(), 1)
        self.assertIsNotNone(agent.wait_for_line(
            "[WAL] Failed to open LevelDB at %s: directory %s is writable by group or others "
            "(mode 0777)" % (wal_path, wal_path)))
        self.assertFalse(os.path.exists(target))
        self.assertEqual(stat.S_IMODE(os.stat(wal_path).st_mode), 0o777)



@unittest.skipIf(os.environ.get("VELKOR_SKIP_SLOW_TESTS"), "waits for the first retry sweep (20 s)")
class WalRestartTest(unittest.TestCase):
    def test_writes_acknowledged_before_sigkill_are_delivered_after_restart(self):
        sink = Sink(status=503)  # the first agent cannot deliver anything
        self.addCleanup(sink.close)
        pipelines = [{"id": "raw", "parser": "raw", "ingest_path": "/raw",
                      "sink": {"type": "http_upstream", "config": {"endpointUrl": sink.url + "/in"}}}]
        cp = ControlPlane(KEY, {"status": "ok", "accountStatus": "active",
                                "agentStatus": "active", "pipelines": pipelines})
        self.addCleanup(cp.close)
        env = {"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cp.url}

        first = Agent(env)
        self.addCleanup(first.close)
        self.assertTrue(first.start())
        self.assertIsNotNone(first.wait_for_line("Successfully synchronized", timeout=15))
        bodies = [("line %d" % i).encode() for i in range(20)]
        for body in bodies:
            status, _, text = first.request("POST", "/raw", body=body)
            self.assertEqual((status, text), (200, b'{"status": "ok"}'))
        first.send_signal(signal.SIGKILL)
        self.assertEqual(first.wait_exit(), -signal.SIGKILL)

        sink.status = 200
        before = len(sink.requests)
        second = Agent(dict(env, DLQ_DIR=first.env["DLQ_DIR"]))
        self.addCleanup(second.close)
        self.assertTrue(second.start())
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline:
            delivered = {r["body"] for r in sink.requests[before:]}
            if delivered >= set(bodies):
                break
            time.sleep(0.2)
        self.assertEqual({r["body"] for r in sink.requests[before:]}, set(bodies))
        self.assertEqual(second.stop(), 0)


if __name__ == "__main__":
    unittest.main()
