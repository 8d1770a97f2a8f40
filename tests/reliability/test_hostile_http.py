"""Hostile HTTP input: nothing a client sends brings the agent down or makes
it stop serving others."""

import concurrent.futures
import http.client
import os
import resource
import select
import socket
import threading
import time
import unittest

from .rig import Rig, memory_kib, pick, record_figures

OK = b'{"status": "ok"}'
FILTERED = b'{"status": "filtered"}'
TOO_LARGE = b'{"error": "Payload exceeds 10MB limit"}'
LIMIT = 10 * 1024 * 1024
RAW_PATH = "/rel/raw"
DEEP_PATH = "/rel/deep"
HOLE_PATH = "/rel/hole"
UNAVAILABLE = b'{"error": "Service Unavailable"}'
MIB = 1 << 20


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
            try:
                if chunked:
                    step = 1 << 20
                    chunks = (body[i:i + step] for i in range(0, len(body), step))
                    conn.request("POST", path, body=chunks, headers=headers or {},
                                 encode_chunked=True)
                else:
                    conn.request("POST", path, body=body, headers=headers or {})
            except (BrokenPipeError, ConnectionResetError):
                # The agent answers a body it refuses early and stops reading
                # a moment later; a client still sending then finds the pipe
                # broken, and the answer waits in its receive buffer, as a
                # real client (curl) reads it.
                pass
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
        # Some of these wait in the listen queue, unaccepted. A second for the
        # accept loop to meet its exhausted descriptors, then a window in which
        # it must not spin.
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


class RssSampler:
    """Samples a process's VmRSS every 20 ms in a thread; peak_kib is the highest seen."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_kib = memory_kib(pid)[0]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            self.peak_kib = max(self.peak_kib, memory_kib(self.pid)[0])

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kib


def settled_rss_kib(pid, seconds=1.0):
    """VmRSS after a moment of quiet (the allocator returns what it can)."""
    time.sleep(seconds)
    return memory_kib(pid)[0]


def read_answer(sock, timeout):
    """The status line of the first answer on sock, or None when the connection
    ends (or nothing comes) before it."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
    except OSError:
        return None
    return data.split(b"\r\n", 1)[0].decode("latin-1")


class BoundedMemoryTest(unittest.TestCase):
    """What one client (or many) can make the agent hold: each hostile case has
    a bound, asserted here on the agent's resident memory with a wide margin."""

    BUDGET = 64 * MIB

    @classmethod
    def setUpClass(cls):
        raise_nofile(8192)
        hole = [{"id": "rel-hole", "parser": "raw", "ingest_path": HOLE_PATH,
                 "sink": {"type": "blackhole", "config": {}}}]
        # A sanitizer build keeps freed memory in quarantine (256 MB by default),
        # which would count as held here; a small one keeps its checks useful.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                      "thread_local_quarantine_size_kb=64"]))
        cls.rig = Rig(hole, env={"VELKOR_MAX_BUFFERED_BODY_BYTES": str(cls.BUDGET),
                                 "ASAN_OPTIONS": asan})
        cls.rig.start_agent()
        cls.pid = cls.rig.agent.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def tearDown(self):
        agent = self.rig.agent
        self.assertIsNone(agent.proc.poll(), "agent died: %s" % agent.lines()[-20:])

    def assert_serving(self):
        status, _, body = self.rig.agent.request("POST", HOLE_PATH, body=b"still serving")
        self.assertEqual((status, body), (200, b'{"status": "routed"}'))

    def test_endless_chunk_extension_or_trailer(self):
        """Chunk lines and trailers do not count as body; without a bound on the
        read buffer they grew it for as long as the client kept sending."""
        cap = pick(64, 256) * MIB
        head = "POST %s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("extension, route", HOLE_PATH, b"5;ext="),
            ("extension, no route (404)", "/nowhere", b"5;ext="),
            ("trailer, route", HOLE_PATH, b"5\r\nhello\r\n0\r\nX-Endless: "),
            ("trailer, no route (404)", "/nowhere", b"5\r\nhello\r\n0\r\nX-Endless: "),
        ]
        filler = b"e" * (64 << 10)

        def attack(case):
            _, path, start = case
            sock = socket.create_connection(("127.0.0.1", self.rig.agent.port), timeout=10)
            try:
                sock.sendall((head % path).encode() + start)
                sent = 0
                answer = None
                sent_at_answer = None
                while sent < cap:
                    try:
                        sock.sendall(filler)
                    except OSError:
                        return answer, sent_at_answer, True  # the agent ended the connection
                    sent += len(filler)
                    if answer is None and select.select([sock], [], [], 0)[0]:
                        answer = read_answer(sock, 5)
                        sent_at_answer = sent
                    if answer is not None:
                        time.sleep(0.01)  # keep on sending, slowly, until cut off
                return answer, sent_at_answer, False
            finally:
                sock.close()

        baseline = settled_rss_kib(self.pid)
        sampler = RssSampler(self.pid)
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(attack, cases))
        peak = sampler.stop()
        growth_mb = (peak - baseline) / 1024
        record_figures("hostile_endless_chunk_line", {
            "connections": len(cases),
            "rss_baseline_mb": round(baseline / 1024, 1),
            "rss_growth_mb": round(growth_mb, 1),
            "sent_mib_before_answer": [round((sent or 0) / MIB, 2) for _, sent, _ in results],
            "answers": [answer for answer, _, _ in results],
        })
        for (name, path, _), (answer, _, cut_off) in zip(cases, results):
            with self.subTest(name):
                # A route reads the body and refuses the line; elsewhere the
                # request was answered from its header and the skipped body ends
                # the connection.
                want = "HTTP/1.1 400 Bad Request" if path == HOLE_PATH else "HTTP/1.1 404 Not Found"
                self.assertEqual(answer, want)
                self.assertTrue(cut_off, "the agent kept reading")
        self.assertLess(growth_mb, 32)
        self.assert_serving()

    def test_idle_keepalive_connections_after_a_large_header(self):
        """After its request, an idle connection keeps a few KiB, whatever its
        header held."""
        count = 2000
        pad = "v" * (60 << 10)
        request = ("POST %s HTTP/1.1\r\nHost: a\r\nX-Pad: %s\r\nContent-Length: 4\r\n\r\nidle"
                   % (HOLE_PATH, pad)).encode()
        baseline = settled_rss_kib(self.pid)
        sampler = RssSampler(self.pid)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        lock = threading.Lock()

        def one(_):
            sock = socket.create_connection(("127.0.0.1", self.rig.agent.port), timeout=20)
            with lock:
                idle.append(sock)
            sock.sendall(request)
            return read_answer(sock, 20)

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(one, range(count)))
        held = settled_rss_kib(self.pid)
        peak = sampler.stop()
        growth_mb = (held - baseline) / 1024
        record_figures("hostile_idle_keepalive_after_60k_header", {
            "connections": count,
            "rss_baseline_mb": round(baseline / 1024, 1),
            "rss_growth_held_mb": round(growth_mb, 1),
            "rss_growth_peak_mb": round((peak - baseline) / 1024, 1),
            "kib_per_idle_connection": round((held - baseline) / count, 1),
        })
        self.assertEqual(answers.count("HTTP/1.1 200 OK"), count)
        self.assertLess(growth_mb, 32)
        self.assert_serving()

    def test_concurrent_large_bodies_share_the_budget(self):
        """Thirty 10 MiB bodies at once: those beyond the budget get 503 before
        their body is read; the others complete; small requests pass meanwhile."""
        count = 30
        size = LIMIT
        baseline = settled_rss_kib(self.pid)
        sampler = RssSampler(self.pid)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        head = b"POST %s HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (
            HOLE_PATH.encode(), size)
        body = b"b" * (size - 1)

        def start(_):
            # Everything but the last byte: the agent holds the body meanwhile.
            sock = socket.create_connection(("127.0.0.1", self.rig.agent.port), timeout=30)
            socks.append(sock)
            sock.sendall(head)
            try:
                sock.sendall(body)
            except OSError:
                pass  # refused from the header and closed
            return sock

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            started = list(pool.map(start, range(count)))
        refused = []
        held = []
        for sock in started:
            readable = select.select([sock], [], [], 2)[0]
            (refused if readable else held).append(sock)
        holding_kib = memory_kib(self.pid)[0]
        self.assert_serving()  # normal traffic does not meet the budget
        for sock in held:
            sock.sendall(b"b")
        refused_answers = [read_answer(s, 10) for s in refused]
        held_answers = [read_answer(s, 30) for s in held]
        peak = sampler.stop()
        growth_mb = (peak - baseline) / 1024
        record_figures("hostile_concurrent_10mib_bodies", {
            "bodies": count,
            "budget_mib": self.BUDGET // MIB,
            "admitted": len(held),
            "refused_503": refused_answers.count("HTTP/1.1 503 Service Unavailable"),
            "rss_baseline_mb": round(baseline / 1024, 1),
            "rss_growth_while_held_mb": round((holding_kib - baseline) / 1024, 1),
            "rss_growth_peak_mb": round(growth_mb, 1),
        })
        self.assertEqual(held_answers, ["HTTP/1.1 200 OK"] * len(held))
        self.assertEqual(refused_answers, ["HTTP/1.1 503 Service Unavailable"] * len(refused))
        self.assertLessEqual(len(held), self.BUDGET // size)
        self.assertGreater(len(held), 0)
        self.assertLess(growth_mb, self.BUDGET / MIB + 32)
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
