"""What an operator meets first: the command line, the start-up and hint lines,
and the Prometheus endpoint, scraped by a real Prometheus server (Debian's
prometheus package) and checked with promtool.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import BIN_DIR, Agent, Sink, closed_url, free_port

AGENT = os.path.join(BIN_DIR, "velkor-agent")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
KEY = "operability-key-0123456789"


def built_version():
    with open(os.path.join(BIN_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^VELKOR_AGENT_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


def run_cli(*args):
    """Runs the agent with args in an empty directory, without an API key."""
    workdir = tempfile.mkdtemp(prefix="velkor-cli-")
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        proc = subprocess.run([AGENT, *args], cwd=workdir, env=env, capture_output=True,
                              timeout=20)
        return proc, os.listdir(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def http_get(url, method="GET"):
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def sample(page, series):
    """The value of one series in an exposition page, or None."""
    for line in page.splitlines():
        if line.startswith(series + " "):
            return float(line[len(series) + 1:])
    return None


class CommandLineTest(unittest.TestCase):
    def test_version_prints_and_exits_zero_without_starting(self):
        proc, created = run_cli("--version")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(), "velkor-agent %s\n" % built_version())
        self.assertEqual(created, [])  # no identity, no store: nothing started

    def test_help_lists_every_setting_with_its_default(self):
        proc, created = run_cli("--help")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(created, [])
        text = proc.stdout.decode()
        documented = {"VELKOR_AGENT_API_KEY", "VELKOR_METRICS_ADDR", "DLQ_DIR", "AWS_ENDPOINT_URL"}
        with open(README) as f:
            documented |= set(re.findall(r"^\| `([A-Z][A-Z0-9_]+)`", f.read(), re.M))
        listed = dict(re.findall(r"^  ([A-Z][A-Z0-9_]+) +default (.+)$", text, re.M))
        self.assertEqual(documented - set(listed), set())
        self.assertEqual(listed["VELKOR_PORT"], "10080")
        self.assertEqual(listed["VELKOR_HEARTBEAT_INTERVAL_SEC"], "30")
        self.assertEqual(listed["DLQ_DIR"], "/tmp/velkor_wal")
        self.assertEqual(listed["VELKOR_METRICS_ADDR"], "(off)")

    def test_unknown_argument_prints_usage_and_exits_two(self):
        for args in (["--verbose"], ["serve"], ["--bogus", "--version"]):
            with self.subTest(args=args):
                proc, created = run_cli(*args)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                err = proc.stderr.decode()
                self.assertIn('unknown argument "%s"' % args[0], err)
                self.assertIn("Usage: velkor-agent [--help | --version]", err)
                self.assertEqual(created, [])


class StartAndHintLinesTest(unittest.TestCase):
    def agent(self, env):
        agent = Agent(env)
        self.addCleanup(agent.close)
        return agent

    def test_start_line_redacts_the_url_and_an_empty_table_is_explained_once(self):
        url = closed_url().replace("http://", "http://ops:s3cret-pass@")
        agent = self.agent({"VELKOR_API_URL": url, "VELKOR_HEARTBEAT_INTERVAL_SEC": "15"})
        self.assertTrue(agent.start())
        lines = agent.lines()
        self.assertEqual(lines[0], "velkor-agent %s starting: control plane %s, heartbeat every "
                         "15s, log directory %s" % (built_version(),
                                                    url.replace("ops:s3cret-pass", "REDACTED"),
                                                    agent.env["DLQ_DIR"]))
        hint = agent.wait_for_line("No routing table yet")
        self.assertEqual(hint, "[Heartbeat] No routing table yet: every ingest request is "
                               "answered 404 until a heartbeat succeeds or a cached table can be read")
        lines = agent.lines()
        # After the existing messages of the failure, which stay as they were.
        # Other threads may log in between, so only the order is fixed.
        self.assertEqual([l for l in lines if "No routing table yet" in l], [hint])
        at = lines.index(hint)

        def first(prefix):
            return next((i for i, l in enumerate(lines) if l.startswith(prefix)), len(lines))

        network = first("[Heartbeat] Network request failed: ")
        cache = first("[Heartbeat] Failed to load local cache: ")
        self.assertLess(network, cache, lines)
        self.assertLess(cache, at, lines)
        self.assertEqual(agent.request("POST", "/logs", body=b"{}")[0], 404)
        self.assertFalse([l for l in agent.raw_lines() if "s3cret-pass" in l])

    def test_refused_key_names_the_variable(self):
        cp = ControlPlane("the-right-key-0123456", {"pipelines": []})
        self.addCleanup(cp.close)
        agent = self.agent({"VELKOR_API_URL": cp.url, "VELKOR_AGENT_API_KEY": "a-wrong-key-987654"})
        self.assertTrue(agent.start())
        hint = agent.wait_for_line("VELKOR_AGENT_API_KEY")
        lines = agent.lines()
        self.assertEqual(lines[lines.index(hint) - 1],
                         "[Heartbeat] Control plane returned non-200 status: 401")
        self.assertEqual(hint, "[Heartbeat] The control plane refused the agent's key: check "
                               "VELKOR_AGENT_API_KEY. Ingest requests are answered 503 until a "
                               "heartbeat succeeds")
        self.assertNotIn("No routing table yet", "\n".join(lines))
        self.assertEqual(agent.request("POST", "/logs", body=b"{}")[0], 503)


@unittest.skipUnless(shutil.which("prometheus") and shutil.which("promtool"),
                     "needs Debian's prometheus package (scripts/install-deps)")
class MetricsEndpointTest(unittest.TestCase):
    """One agent with an http_upstream route to a loopback sink (every third
    delivery answered 503, retried later) and a blackhole route, scraped by
    Prometheus every second across a heartbeat that resets the heartbeat's
    own counters."""

    REQUESTS = 6

    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        cls.sink = Sink()
        cls.cleanups.append(cls.sink.close)
        cls.sink_calls = 0

        def respond(_request):
            cls.sink_calls += 1
            return (503, b"busy") if cls.sink_calls % 3 == 0 else (200, b"{}")

        cls.sink.responder = respond
        pipelines = [
            {"id": "app", "parser": "json", "ingest_path": "/logs/app",
             "sink": {"type": "http_upstream", "config": {"endpointUrl": cls.sink.url + "/in"}}},
            {"id": "raw\"quoted", "parser": "raw", "ingest_path": "/logs/raw",
             "sink": {"type": "blackhole", "config": {}}},
        ]
        cls.cp = ControlPlane(KEY, {"status": "ok", "accountStatus": "active",
                                    "agentStatus": "active", "pipelines": pipelines})
        cls.cleanups.append(cls.cp.close)
        cls.metrics_port = free_port()
        cls.agent = Agent({"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cls.cp.url,
                           "VELKOR_HEARTBEAT_INTERVAL_SEC": "15",
                           "VELKOR_METRICS_ADDR": "127.0.0.1:%d" % cls.metrics_port})
        cls.cleanups.append(cls.agent.close)
        if not cls.agent.start() or not cls.agent.wait_for_line("Successfully synchronized", 15):
            cls.tearDownClass()
            raise RuntimeError("agent did not start and sync")
        cls.metrics_url = "http://127.0.0.1:%d/metrics" % cls.metrics_port

        cls.prom_dir = tempfile.mkdtemp(prefix="velkor-prom-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.prom_dir, ignore_errors=True))
        with open(os.path.join(cls.prom_dir, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: velkor\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % cls.metrics_port)
        cls.prom_port = free_port()
        cls.prom = subprocess.Popen(
            ["prometheus", "--config.file=" + os.path.join(cls.prom_dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(cls.prom_dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % cls.prom_port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.cleanups.append(cls.stop_prometheus)

        for i in range(cls.REQUESTS):
            status, _, _ = cls.agent.request("POST", "/logs/app",
                                             body=json.dumps({"n": i}).encode(),
                                             headers={"Content-Type": "application/json"})
            assert status == 200, status
        cls.agent.request("POST", "/logs/raw", body=b"one line")
        cls.agent.request("POST", "/nowhere", body=b"{}")  # 404, failed without a pipeline

    @classmethod
    def stop_prometheus(cls):
        cls.prom.terminate()
        try:
            cls.prom.wait(10)
        except subprocess.TimeoutExpired:
            cls.prom.kill()
            cls.prom.wait(10)

    @classmethod
    def tearDownClass(cls):
        for cleanup in reversed(cls.cleanups):
            cleanup()

    def query(self, expr):
        """The value of a Prometheus instant query with one result, or None."""
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.prom_port,
                                                            urllib.parse.quote(expr))
        try:
            status, _, body = http_get(url)
        except OSError:
            return None
        result = json.loads(body)["data"]["result"] if status == 200 else []
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def wait_query(self, expr, want, timeout=30):
        """The query's value once it equals want (or want(value) holds, for a
        function), else the last value read."""
        holds = want if callable(want) else (lambda value: value == want)
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.query(expr)
            if holds(value):
                return value
            time.sleep(0.5)
        return value

    def test_prometheus_scrapes_counts_that_outlive_the_heartbeat_reset(self):
        self.assertEqual(self.wait_query('up{job="velkor"}', 1), 1)
        routed = 'velkor_pipeline_routed_logs_total{pipeline_id="app"}'
        self.assertEqual(self.wait_query(routed, self.REQUESTS), self.REQUESTS)
        # The heartbeat after the requests takes (and resets) the heartbeat's
        # counters ...
        beats = self.cp.wait_heartbeats(2, 20)
        reset_by = time.time()
        self.assertGreaterEqual(len(beats), 2)
        body = beats[1]["body"]
        body = json.loads(body) if isinstance(body, str) else body
        self.assertEqual(body["pipeline_metrics"]["app"]["routed_logs"], self.REQUESTS)
        # ... and the scraped counter, scraped after it, still holds every request.
        scraped = self.wait_query("timestamp(%s)" % routed,
                                  lambda at: at is not None and at > reset_by)
        self.assertGreater(scraped, reset_by)
        self.assertEqual(self.query(routed), self.REQUESTS)
        # The 404 (and any other test's): failures without a pipeline.
        self.assertGreaterEqual(self.query("velkor_failed_logs_total"), 1)
        self.assertEqual(self.query('velkor_pipeline_failed_logs_total{pipeline_id="app"}'), 0)
        self.assertGreaterEqual(self.query('velkor_heartbeats_total{result="success"}'), 2)
        self.assertEqual(self.query('velkor_build_info{version="%s"}' % built_version()), 1)
        self.assertGreater(self.query("velkor_last_successful_sync_timestamp_seconds"),
                           time.time() - 60)

    def test_exposition_passes_promtool_and_counts_deliveries(self):
        self.sink.wait_for(self.REQUESTS, 15)
        # A delivery is counted once its answer is read, just after the sink
        # counted the request.
        deadline = time.monotonic() + 10
        while True:
            status, headers, page = http_get(self.metrics_url)
            answered = sum(sample(page, 'velkor_deliveries_total{destination_type="http_upstream",'
                                        'status_class="%s"}' % c) for c in ("2xx", "5xx"))
            if answered >= self.sink_calls or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run(["promtool", "check", "metrics"], input=page.encode(),
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")  # not even a lint remark
        # Label values are escaped, and only the table's pipelines appear.
        self.assertEqual(sample(page, r'velkor_pipeline_routed_logs_total{pipeline_id="raw\"quoted"}'), 1)
        self.assertEqual(set(re.findall(r'pipeline_id="((?:[^"\\]|\\.)*)"', page)),
                         {"app", r"raw\"quoted"})
        ok = sample(page, 'velkor_deliveries_total{destination_type="http_upstream",status_class="2xx"}')
        busy = sample(page, 'velkor_deliveries_total{destination_type="http_upstream",status_class="5xx"}')
        self.assertEqual(ok + busy, self.sink_calls)
        self.assertGreaterEqual(busy, 1)
        self.assertEqual(sample(page, 'velkor_delivery_duration_seconds_count{destination_type="http_upstream"}'),
                         self.sink_calls)
        for gauge in ("velkor_delivery_queue_depth", "velkor_delivery_in_flight",
                      "velkor_wal_disk_bytes"):
            self.assertIsNotNone(sample(page, gauge), gauge)

    def test_other_paths_and_methods_and_the_ingest_port(self):
        base = "http://127.0.0.1:%d" % self.metrics_port
        self.assertEqual(http_get(base + "/")[0], 404)
        self.assertEqual(http_get(base + "/health")[0], 404)
        status, headers, _ = http_get(self.metrics_url, method="POST")
        self.assertEqual((status, headers.get("Allow")), (405, "GET"))
        # On the ingest port /metrics is a path like any other: no route, 404.
        self.assertEqual(self.agent.request("GET", "/metrics")[0], 404)


class MetricsListenerFailureTest(unittest.TestCase):
    def test_port_in_use_exits_one_before_ingest_starts(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent = Agent({"VELKOR_METRICS_ADDR": "127.0.0.1:%d" % port})
        self.addCleanup(agent.close)
        agent.start(wait=False)
        self.assertEqual(agent.wait_exit(), 1)
        self.assertIn("Metrics server terminated: listen tcp 127.0.0.1:%d: bind: address already "
                      "in use" % port, agent.lines())
        self.assertFalse([l for l in agent.lines() if l.startswith("Starting velkor-agent on")])


if __name__ == "__main__":
    unittest.main()
