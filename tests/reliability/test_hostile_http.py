"""Hostile HTTP input: nothing a client sends brings the agent down or makes
it stop serving others."""

import concurrent.futures
import http.client
import os
import resource
import socket
import time
import unittest

from .rig import Rig

OK = b'{"status": "ok"}'
FILTERED = b'{"status": "filtered"}'
TOO_LARGE = b'{"error": "Payload exceeds 10MB limit"}'
LIMIT = 10 * 1024 * 1024
RAW_PATH = "/rel/raw"
DEEP_PATH = "/rel/deep"


def extra_pipelines(http_url):
    return [
        {"id": "rel-raw", "parser": "raw", "ingest_path": RAW_PATH,
         "sink": {"type": "http_upstream", "config": {"endpointUrl": http_url + "/raw"}}},
        {"id": "rel-deep", "parser": "json", "ingest_path": DEEP_PATH,
         "processors": [
             {"type": "pii_scrubber", "config": {"targets": ["email", "ip"]}},
             {"type": "filter_drop", "config": {"filters": [
                 {"type": "key", "field": "level", "operator": "eq", "value": "debug"}]}},
         ],
         "sink": {"type": "http_upstream", "config": {"endpointUrl": http_url + "/deep"}}},
    ]


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def agent_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostileHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_nofile(4096)
        cls.rig = Rig(extra_pipelines)
        cls.rig.http.keep_bodies = True
        # The usual default: a soft limit of 1024 below a higher hard limit.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        cls.rig.start_agent(wrapper=["prlimit", "--nofile=1024:%d" % hard])

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        self.agent = self.rig.agent
        self.assertIsNone(self.agent.proc.poll(), "agent died earlier")

    def tearDown(self):
        self.assertIsNone(self.agent.proc.poll(), "agent died: %s" % self.agent.lines()[-20:])

    def post(self, path, body, headers=None, chunked=False, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=timeout)
        try:
            if chunked:
                step = 1 << 20
                chunks = (body[i:i + step] for i in range(0, len(body), step))
                conn.request("POST", path, body=chunks, headers=headers or {},
                             encode_chunked=True)
            else:
                conn.request("POST", path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def assert_serving(self):
        status, _, body = self.agent.request("POST", RAW_PATH, body=b"still serving")
        self.assertEqual((status, body), (200, OK))

    def delivered_bodies(self, path, predicate, timeout=30):
        return self.rig.http.wait_bodies(path, predicate, timeout=timeout)

    # --- bodies -----------------------------------------------------------

    def test_bodies_at_and_over_the_limit_in_parallel(self):
        exact = os.urandom(LIMIT // 2).hex().encode()
        self.assertEqual(len(exact), LIMIT)
        over = exact + b"x"
        cases = [(exact, False), (exact, True), (over, False), (over, True)] * 2
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            answers = list(pool.map(lambda c: self.post(RAW_PATH, c[0], chunked=c[1]), cases))
        for (body, chunked), answer in zip(cases, answers):
            with self.subTest(size=len(body), chunked=chunked):
                self.assertEqual(answer, (200, OK) if body is exact else (413, TOO_LARGE))
        arrived = self.rig.http.wait_bodies("/raw", lambda b: b == exact, count=4, timeout=60)
        self.assertEqual(len(arrived), 4)
        self.assert_serving()

    def test_a_megabyte_of_headers(self):
        pad = "v" * 1000
        just_under = {"X-Pad-%04d" % i: pad for i in range(1000)}  # about 1,016,000 bytes
        status, body = self.post(RAW_PATH, b"headers", headers=just_under)
        self.assertEqual((status, body), (200, OK))
        far_over = {"X-Pad-%04d" % i: pad for i in range(1100)}
        try:
            status, _ = self.post(RAW_PATH, b"headers", headers=far_over)
            self.assertGreaterEqual(status, 400)
        except (ConnectionError, http.client.HTTPException):
            pass  # dropping such a client is fine too
        self.assert_serving()

    def test_header_that_never_finishes_is_dropped_while_others_are_served(self):
        slow = socket.create_connection(("127.0.0.1", self.agent.port))
        self.addCleanup(slow.close)
        slow.sendall(b"POST /rel/raw HTTP/1.1\r\nHost: a\r\nX-Never: ends")
        started = time.monotonic()
        slow.settimeout(1)
        closed_after = None
        while time.monotonic() - started < 25:
            self.assert_serving()
            try:
                if slow.recv(4096) == b"":
                    closed_after = time.monotonic() - started
                    break
            except socket.timeout:
                continue
            except ConnectionResetError:
                closed_after = time.monotonic() - started
                break
        self.assertIsNotNone(closed_after, "the unfinished header was never dropped")
        self.assertGreater(closed_after, 13)
        self.assertLess(closed_after, 20)

    # --- deep and broken JSON ---------------------------------------------

    def test_ten_thousand_levels_through_scrubber_and_filter(self):
        depth = 10000
        inner = b'{"message":"mail bob@example.com from 10.1.2.3","level":"info"}'
        deep_object = b'{"a":' * (depth - 1) + inner + b"}" * (depth - 1)
        self.assertEqual(self.post(DEEP_PATH, deep_object), (200, OK))
        got = self.delivered_bodies("/deep", lambda b: b.count(b'{"a":') == depth - 1)
        self.assertTrue(got, "deep record not delivered")
        self.assertNotIn(b"bob@example.com", got[0])
        self.assertNotIn(b"10.1.2.3", got[0])

        # One level more is not JSON: the body becomes one record's message.
        too_deep = b'{"a":' * depth + inner + b"}" * depth
        self.assertEqual(self.post(DEEP_PATH, too_deep), (200, OK))
        got = self.delivered_bodies("/deep", lambda b: b.startswith(b'[{"message":"{\\"a\\":'))
        self.assertTrue(got, "too-deep body not delivered as a message")
        self.assertNotIn(b"bob@example.com", got[0])

        # Deep arrays hold no record: nothing is kept.
        self.assertEqual(self.post(DEEP_PATH, b"[" * depth + b"]" * depth), (200, FILTERED))
        # A deep record the filter drops.
        dropped = b'{"level":"debug","a":' + b"[" * (depth - 2) + b"]" * (depth - 2) + b"}"
        self.assertEqual(self.post(DEEP_PATH, dropped), (200, FILTERED))
        self.assert_serving()

    def test_invalid_utf8(self):
        body = b'{"id":"utf8-case","message":"bad \xff\xfe bytes \xc3( and \xed\xa0\x80"}'
        self.assertEqual(self.post(DEEP_PATH, body), (200, OK))
        got = self.delivered_bodies("/deep", lambda b: b"utf8-case" in b)
        self.assertTrue(got)
        got[0].decode("utf-8")  # valid UTF-8 on the way out
        raw = b"raw \xff\xfe\x00 bytes \xc3("
        self.assertEqual(self.post(RAW_PATH, raw), (200, OK))
        self.assertTrue(self.delivered_bodies("/raw", lambda b: b == raw))
        # Invalid UTF-8 in the path and in header values.
        conn = socket.create_connection(("127.0.0.1", self.agent.port), timeout=10)
        self.addCleanup(conn.close)
        conn.sendall(b"POST /rel/raw/\xff\xfe HTTP/1.1\r\nHost: \xff\r\nX-Bad: \xc3(\r\n"
                     b"Content-Length: 2\r\n\r\nhi")
        self.assertTrue(conn.recv(4096).startswith(b"HTTP/1.1 "))
        self.assert_serving()

    # --- connections ------------------------------------------------------

    def test_a_thousand_idle_connections_while_others_are_served(self):
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(1000):
            idle.append(socket.create_connection(("127.0.0.1", self.agent.port), timeout=10))
        for _ in range(20):
            status, _, body = self.agent.request("POST", RAW_PATH, body=b"busy", timeout=10)
            self.assertEqual((status, body), (200, OK))
        # Half of them now send a request; every one gets its answer.
        for s in idle[:500]:
            s.sendall(b"POST /rel/raw HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nidle")
        for s in idle[:500]:
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))


class FileDescriptorExhaustionTest(unittest.TestCase):
    """With a hard descriptor limit the agent cannot accept every connection:
    it must neither die nor spin, and it serves again once descriptors free."""

    def test_accept_failures_neither_kill_nor_spin(self):
        raise_nofile(1024)
        rig = Rig()
        self.addCleanup(rig.close)
        agent = rig.start_agent(wrapper=["prlimit", "--nofile=160:160"])
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(300):
            try:
                held.append(socket.create_connection(("127.0.0.1", agent.port), timeout=2))
            except OSError:
                break
        # Some of these wait in the listen queue, unaccepted.
        time.sleep(1)
        before = agent_cpu_seconds(agent.proc.pid)
        time.sleep(3)
        used = agent_cpu_seconds(agent.proc.pid) - before
        self.assertIsNone(agent.proc.poll(), agent.lines()[-10:])
        self.assertLess(used, 1.5, "the accept loop spins while descriptors are exhausted")
        for s in held:
            s.close()
        held.clear()
        deadline = time.monotonic() + 15
        while True:
            try:
                status, _, body = agent.request("POST", "/rel/http", body=b'{"id":"back"}',
                                                timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.assertEqual((status, body), (200, OK))


if __name__ == "__main__":
    unittest.main()
