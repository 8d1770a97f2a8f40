"""Start-up, signals and exit codes of the built agent."""

import os
import signal
import socket
import time
import unittest

from .harness import Agent

SHUTDOWN_LINES = ["Shutting down agent...", "Agent successfully exited"]


class LifecycleTest(unittest.TestCase):
    def agent(self, env=None, **kwargs):
        agent = Agent(env, **kwargs)
        self.addCleanup(agent.close)
        return agent

    def assert_clean_exit(self, agent, sig):
        self.assertEqual(agent.stop(sig), 0)
        lines = agent.untagged_lines()
        self.assertEqual(lines[-2:], SHUTDOWN_LINES)
        self.assertFalse([l for l in lines if "forced" in l])

    def test_sigint_and_sigterm_exit_zero_with_the_two_lines(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                agent = self.agent()
                self.assertTrue(agent.start())
                self.assertIn("Starting velkor-agent on :%d" % agent.port, agent.lines())
                self.assert_clean_exit(agent, sig)

    def test_second_signal_during_shutdown_changes_nothing(self):
        agent = self.agent()
        self.assertTrue(agent.start())
        # A request in progress (its body still coming) keeps the shutdown waiting.
        conn = agent.connect()
        self.addCleanup(conn.close)
        conn.sendall(b"POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345")
        # The health answer comes before the body is read: the agent has the request.
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = conn.recv(4096)
            self.assertTrue(chunk, "the agent closed the connection without an answer")
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        agent.send_signal(signal.SIGTERM)
        self.assertIsNotNone(agent.wait_for_line("Shutting down agent..."))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGINT):
            agent.send_signal(sig)
        time.sleep(0.2)  # a window in which the extra signals must not end the agent
        self.assertIsNone(agent.proc.poll())
        conn.sendall(b"67890")
        self.assertEqual(agent.wait_exit(), 0)
        self.assertEqual(agent.untagged_lines()[-2:], SHUTDOWN_LINES)
        self.assertEqual(agent.lines().count("Shutting down agent..."), 1)

    def test_port_in_use_terminates_with_status_one(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent = self.agent(port=port)
        agent.start(wait=False)
        self.assertEqual(agent.wait_exit(), 1)
        self.assertEqual(agent.untagged_lines()[1:], [
            "Starting velkor-agent on :%d" % port,
            "Server terminated: listen tcp :%d: bind: address already in use" % port,
        ])

    def test_port_text_is_passed_through_and_fails_at_listen(self):
        agent = self.agent({"VELKOR_PORT": "not-a-port"})
        agent.start(wait=False)
        self.assertEqual(agent.wait_exit(), 1)
        lines = agent.untagged_lines()[1:]  # after the start line
        self.assertEqual(lines[0], "Starting velkor-agent on :not-a-port")
        self.assertTrue(lines[1].startswith("Server terminated: listen tcp"), lines)

    def test_missing_key_exits_one_before_anything_else(self):
        for key in (None, "", "   "):
            with self.subTest(key=key):
                agent = self.agent({"VELKOR_AGENT_API_KEY": key})
                agent.start(wait=False)
                self.assertEqual(agent.wait_exit(), 1)
                self.assertEqual(agent.lines(),
                                 ["VELKOR_AGENT_API_KEY environment variable is missing"])
                self.assertFalse(os.path.exists(os.path.join(agent.workdir, "config")))

    def test_log_directory_that_cannot_be_made_exits_one(self):
        blocker = os.path.join(self.agent().workdir, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        agent = self.agent({"DLQ_DIR": blocker})
        agent.start(wait=False)
        self.assertEqual(agent.wait_exit(), 1)
        failed = [l for l in agent.lines() if l.startswith("[WAL] Failed to create wal directory ")]
        self.assertEqual(len(failed), 1, agent.lines())
        self.assertTrue(failed[0].startswith(
            "[WAL] Failed to create wal directory %s/velkor_wal: " % blocker), failed)
        self.assertFalse([l for l in agent.lines() if l.startswith("Starting velkor-agent on")])

    def test_agent_id_is_created_once_and_kept(self):
        agent = self.agent()
        self.assertTrue(agent.start())
        self.assertEqual(agent.stop(), 0)
        path = os.path.join(agent.workdir, "config", "agent_id")
        with open(path) as f:
            first = f.read()
        self.assertRegex(first, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o750)

        again = self.agent(workdir=agent.workdir)
        self.assertTrue(again.start())
        self.assertEqual(again.stop(), 0)
        with open(path) as f:
            self.assertEqual(f.read(), first)

    def test_interval_messages_reach_the_log(self):
        agent = self.agent({"VELKOR_HEARTBEAT_INTERVAL_SEC": "45"})
        self.assertTrue(agent.start())
        self.assertIn("Invalid VELKOR_HEARTBEAT_INTERVAL_SEC (45). Must be 15, 30, 60, or 120. "
                      "Defaulting to 30s.", agent.lines())

    def test_log_lines_carry_the_local_date_and_time(self):
        agent = self.agent()
        self.assertTrue(agent.start())
        self.assertEqual(agent.stop(), 0)
        for line in agent.raw_lines():
            self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S")


@unittest.skipIf(os.environ.get("VELKOR_SKIP_SLOW_TESTS"), "takes 15 s")
class HeaderTimeoutTest(unittest.TestCase):
    def test_incomplete_header_is_dropped_at_fifteen_seconds(self):
        agent = Agent()
        self.addCleanup(agent.close)
        self.assertTrue(agent.start())
        kept = agent.connect(timeout=30)
        self.addCleanup(kept.close)
        kept.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(kept.recv(1024).startswith(b"HTTP/1.1 200 "))
        silent = agent.connect(timeout=30)
        self.addCleanup(silent.close)
        partial = agent.connect(timeout=30)
        self.addCleanup(partial.close)
        partial.sendall(b"POST /logs HTTP/1.1\r\nHost: a\r\n")
        started = time.monotonic()
        self.assertEqual(partial.recv(1024), b"")  # closed without an answer
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 14.5)
        self.assertLess(waited, 20)
        # A new connection that never sent a byte is dropped the same way.
        self.assertEqual(silent.recv(1024), b"")
        # The kept-alive idle connection, older than that, still serves a request.
        kept.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(kept.recv(1024).startswith(b"HTTP/1.1 200 "))

if __name__ == "__main__":
    unittest.main()
