"""The write-ahead log's directory and store as the built agent opens them."""

import os
import stat
import unittest

from .harness import Agent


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
        mode = stat.S_IMODE(os.stat(wal_path).st_mode)
        self.assertEqual(mode & ~0o750, 0)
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


if __name__ == "__main__":
    unittest.main()
