"""The ingest endpoint of the built agent, as a client sees it."""

import http.client
import time
import unittest

from .harness import Agent, Sink

OK = b'{"status": "ok"}'
NOT_FOUND = b'{"error": "Not Found"}'
TOO_LARGE = b'{"error": "Payload exceeds 10MB limit"}'
UNAVAILABLE = b'{"error": "Service Unavailable"}'
LIMIT = 10485760


def read_response(sock):
    """Reads one answer from a raw socket: (status line, body bytes, peer closed after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b"", True
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)
    closed = False
    try:
        sock.settimeout(2)
        while True:
            more = sock.recv(65536)
            if not more:
                closed = True
                break
    except (TimeoutError, OSError) as e:
        closed = isinstance(e, ConnectionResetError)
    return head.split(b"\r\n")[0].decode(), rest[:length], closed


class NoTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent()
        if not cls.agent.start():
            cls.agent.close()
            raise RuntimeError("agent did not start: %s" % cls.agent.lines())

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def test_health_answers_for_any_method(self):
        for method in ("GET", "POST", "PUT", "DELETE"):
            status, headers, body = self.agent.request(method, "/health", body=b"x")
            self.assertEqual((status, body), (200, OK), method)
            self.assertEqual(headers["Content-Type"], "application/json")

    def test_every_other_path_is_not_found_before_the_first_table(self):
        for path in ("/logs", "/health/", "/Health", "/"):
            status, headers, body = self.agent.request("POST", path, body=b"{}")
            self.assertEqual((status, body), (404, NOT_FOUND), path)
            self.assertEqual(headers["Content-Type"], "application/json")

    def test_declared_body_over_the_limit_is_refused_from_the_header(self):
        sock = self.agent.connect()
        self.addCleanup(sock.close)
        sock.sendall(b"POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
        status, body, closed = read_response(sock)
        self.assertEqual(status, "HTTP/1.1 413 Payload Too Large")
        self.assertEqual(body, TOO_LARGE)
        self.assertTrue(closed)

    def test_declared_body_over_the_limit_sent_whole_still_gets_the_answer(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("POST", "/logs", body=b"a" * (LIMIT + 1))
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (413, TOO_LARGE))

    def test_health_with_a_declared_body_over_the_limit(self):
        sock = self.agent.connect()
        self.addCleanup(sock.close)
        sock.sendall(b"POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
        status, body, _ = read_response(sock)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", OK))


class RoutedAgent:
    """Needs a routing table, which arrives through the heartbeat from a stand-in control plane."""

    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.control = Sink(body={
            "status": "ok", "accountStatus": "active", "agentStatus": "active",
            "pipelines": [{"id": "p1", "ingest_path": "/logs",
                           "sink": {"type": "blackhole", "config": {}}}],
            "active_taps": [],
        })
        cls.agent = Agent(dict(cls.ENV, VELKOR_API_URL=cls.control.url))
        if not cls.agent.start():
            cls.tearDownClass()
            raise RuntimeError("agent did not start: %s" % cls.agent.lines())
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if cls.agent.request("POST", "/logs", body=b"{}")[0] != 404:
                return
            time.sleep(0.1)
        cls.tearDownClass()
        raise unittest.SkipTest("no routing table arrived (heartbeat not in this build)")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.control.close()


class RoutedTest(RoutedAgent, unittest.TestCase):
    def test_chunked_body_over_the_limit_is_refused_while_reading(self):
        sock = self.agent.connect()
        self.addCleanup(sock.close)
        sock.sendall(b"POST /logs HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b"x" * (1 << 20))
        try:
            for _ in range(11):
                sock.sendall(chunk)
        except OSError:
            pass  # the agent may stop reading once the limit is passed
        status, body, closed = read_response(sock)
        self.assertEqual(status, "HTTP/1.1 413 Payload Too Large")
        self.assertEqual(body, TOO_LARGE)
        self.assertTrue(closed)

    def test_body_of_exactly_the_limit_passes(self):
        status, _, _ = self.agent.request("POST", "/logs", body=b"a" * LIMIT)
        self.assertEqual(status, 200)


class BufferedBodyBudgetTest(RoutedAgent, unittest.TestCase):
    ENV = {"VELKOR_MAX_BUFFERED_BODY_BYTES": "65536"}

    def test_bodies_beyond_the_budget_get_503_and_the_connection_closes(self):
        sock = self.agent.connect()
        self.addCleanup(sock.close)
        sock.sendall(b"POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: 65537\r\n\r\n")
        status, body, closed = read_response(sock)
        self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
        self.assertEqual(body, UNAVAILABLE)
        self.assertTrue(closed)

        chunked = self.agent.connect()
        self.addCleanup(chunked.close)
        chunked.sendall(b"POST /logs HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
        try:
            for _ in range(20):
                chunked.sendall(b"1000\r\n%s\r\n" % (b"c" * 4096))
        except OSError:
            pass  # the agent may stop reading once the budget is crossed
        status, body, closed = read_response(chunked)
        self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
        self.assertEqual(body, UNAVAILABLE)
        self.assertTrue(closed)

        # Bodies within it are unaffected.
        self.assertEqual(self.agent.request("POST", "/logs", body=b"a" * 65536)[0], 200)


if __name__ == "__main__":
    unittest.main()
