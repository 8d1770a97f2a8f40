"""Memory under heavy and hostile input: a 10 MiB array, a destination slower
than ingest, the drain of an outage backlog, an answer with 40,000 pipelines.
Each case asserts a bound on the agent's memory (or time) with a generous
margin and records its figure.

Memory is read from /proc (VmRSS, VmHWM). Under the sanitizer build the
allocator's quarantine would keep every freed block for a while and make RSS
a measure of allocation volume, so the agent runs with a small quarantine;
sanitized figures are still well above the release build's.
"""

import http.client
import json
import os
import threading
import time
import unittest

from .load import Load
from .rig import HTTP_PATH, LONG, Rig, memory_kib, pick, record_figures

RAW_PATH = "/rel/memraw"
MIB = 1024 * 1024
# Payloads like a 100-record array; random padding does not compress.
PAYLOAD_BYTES = 29000


def raw_pipeline(http_url):
    return [{"id": "rel-memraw", "parser": "raw", "ingest_path": RAW_PATH,
             "sink": {"type": "http_upstream",
                      "config": {"endpointUrl": http_url + "/memraw"}}}]


def small_quarantine():
    options = os.environ.get("ASAN_OPTIONS", "")
    extra = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    return {"ASAN_OPTIONS": options + ":" + extra if options else extra}


class Sampler:
    """Samples the agent's VmRSS every `period` seconds between start and stop."""

    def __init__(self, rig, period=0.2):
        self.rig = rig
        self.period = period
        self.peak_rss_kib = 0
        self.peak_anon_kib = 0
        self.peak_file_kib = 0
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        while True:
            rss, _ = self.rig.sample_memory()
            self.peak_rss_kib = max(self.peak_rss_kib, rss)
            anon, file = rss_parts_kib(self.rig.agent.proc.pid)
            self.peak_anon_kib = max(self.peak_anon_kib, anon)
            self.peak_file_kib = max(self.peak_file_kib, file)
            if self._stop.wait(self.period):
                return


def rss_parts_kib(pid):
    """(RssAnon, RssFile) in KiB: memory the agent allocated, and pages of
    files it maps (the log's table files, read through mmap)."""
    anon = file = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
                elif line.startswith("RssFile:"):
                    file = int(line.split()[1])
    except OSError:
        pass
    return anon, file


def post(port, path, body, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def health_latency(port, stop, out):
    """Worst /health answer time (ms) while `stop` is not set."""
    worst = 0.0
    while not stop.is_set():
        started = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/health")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            pass
        finally:
            conn.close()
        worst = max(worst, (time.monotonic() - started) * 1000)
        stop.wait(0.02)
    out.append(worst)


def mib(kib):
    return round(kib / 1024, 1)


class MemoryTest(unittest.TestCase):
    def make_rig(self, **kwargs):
        rig = Rig(raw_pipeline, env=small_quarantine(), **kwargs)
        self.addCleanup(rig.close)
        return rig

    def test_ten_mib_arrays(self):
        rig = self.make_rig()
        agent = rig.start_agent()
        _, idle_kib = memory_kib(agent.proc.pid)
        numbers = b"[" + b",".join(b"%d" % (i % 1000) for i in range(2_600_000)) + b"]"
        numbers = numbers[:10 * MIB - 8].rsplit(b",", 1)[0] + b"]"
        one = b'{"id":"rel-00000000-%d","level":"info","message":"GET /api/v1/items 200",' \
              b'"user":"u-%d","host":"web-%d","latency_ms":%d}'
        records, n = [], 0
        size = 2
        while size < 10 * MIB - 200:
            records.append(one % (n, n, n % 16, n % 500))
            size += len(records[-1]) + 1
            n += 1
        array = b"[" + b",".join(records) + b"]"
        figures = {"idle_hwm_mib": mib(idle_kib)}
        single_hwm = 0
        for name, body, expected in (("numbers", numbers, b'{"status": "filtered"}'),
                                     ("records", array, b'{"status": "ok"}')):
            self.assertLessEqual(len(body), 10 * MIB)
            stop, worst = threading.Event(), []
            watcher = threading.Thread(target=health_latency, args=(rig.port, stop, worst))
            watcher.start()
            started = time.monotonic()
            status, answer = post(rig.port, HTTP_PATH, body)
            elapsed = time.monotonic() - started
            stop.set()
            watcher.join(60)
            self.assertEqual((status, answer), (200, expected), name)
            _, hwm = memory_kib(agent.proc.pid)
            figures[name] = {"body_mib": round(len(body) / MIB, 2), "answer_s": round(elapsed, 2),
                             "worst_health_ms": round(worst[0]), "hwm_mib": mib(hwm)}
            single_hwm = hwm
        # Two at once (a figure only: concurrent bodies are what the buffered
        # body budget bounds).
        stop, worst = threading.Event(), []
        watcher = threading.Thread(target=health_latency, args=(rig.port, stop, worst))
        watcher.start()
        answers = []
        posters = [threading.Thread(target=lambda: answers.append(post(rig.port, HTTP_PATH, array)))
                   for _ in range(2)]
        for p in posters:
            p.start()
        for p in posters:
            p.join(180)
        stop.set()
        watcher.join(60)
        self.assertEqual(answers, [(200, b'{"status": "ok"}')] * 2)
        _, hwm = memory_kib(agent.proc.pid)
        figures["two_records_at_once"] = {"worst_health_ms": round(worst[0]), "hwm_mib": mib(hwm)}
        record_figures("memory_ten_mib_arrays", figures)
        # Body, output and one record at a time: a 10 MiB array costs tens of
        # MB, not the hundreds a tree of all its values took.
        self.assertLess(single_hwm - idle_kib, 96 * 1024, figures)
        self.assertEqual(rig.stop_agent(), 0)

    def test_slow_sink(self):
        rig = self.make_rig()
        rig.http.latency = (0.3, 0.5)  # at most about 125 deliveries a second
        agent = rig.start_agent()
        _, idle_kib = memory_kib(agent.proc.pid)
        load = Load(lambda: rig.port, [RAW_PATH], threads=4, rate=0,
                    max_requests=pick(6000, 60000), body_size=PAYLOAD_BYTES)
        self.addCleanup(load.stop)
        with Sampler(rig) as sampler:
            load.run_for(pick(20, 120))
        ingest = load.summary()
        delivered_during = len(rig.http.delivered_ids())
        rig.http.latency = (0.0, 0.0)
        acked = load.acked_ids(RAW_PATH)
        with Sampler(rig) as drain_sampler:
            start = time.monotonic()
            missing = acked
            while missing and time.monotonic() - start < pick(240, 900):
                missing = acked - rig.http.delivered_ids().keys()
                time.sleep(0.5)
        figures = {
            "requests_acknowledged": len(acked),
            "delivered_while_slow": delivered_during,
            "ingest_s": round(load.stopped_at - load.started_at, 1),
            "idle_hwm_mib": mib(idle_kib),
            "peak_rss_while_slow_mib": mib(sampler.peak_rss_kib),
            "peak_rss_catching_up_mib": mib(drain_sampler.peak_rss_kib),
            "peak_anon_mib": mib(max(sampler.peak_anon_kib, drain_sampler.peak_anon_kib)),
            "peak_file_mib": mib(max(sampler.peak_file_kib, drain_sampler.peak_file_kib)),
            "peak_hwm_mib": mib(rig.peak_hwm_kib),
            "lost": len(missing),
            "answers": ingest["answers"],
        }
        record_figures("memory_slow_sink", figures)
        self.assertGreater(len(acked), delivered_during, "the sink was not slower than ingest")
        self.assertEqual(len(missing), 0, figures)
        # The delivery queue holds at most its byte budget of payloads (16 MiB).
        self.assertLess(rig.peak_hwm_kib - idle_kib, 96 * 1024, figures)
        self.assertEqual(rig.stop_agent(), 0)

    def test_outage_backlog_drain(self):
        rig = self.make_rig()
        agent = rig.start_agent()
        _, idle_kib = memory_kib(agent.proc.pid)
        rig.http.set_mode("down")
        # Quick: about 80 MB as fast as the agent takes it; long: 300 s at 32
        # requests a second (about 280 MB).
        load = Load(lambda: rig.port, [RAW_PATH], threads=4, rate=pick(0, 8),
                    max_requests=pick(2800, 9600), body_size=PAYLOAD_BYTES)
        self.addCleanup(load.stop)
        load.run_for(pick(60, 300))
        acked = load.acked_ids(RAW_PATH)
        backlog = rig.dlq_bytes()
        _, before_drain_kib = memory_kib(agent.proc.pid)
        rig.http.set_mode("ok")
        with Sampler(rig) as sampler:
            start = time.monotonic()
            missing = acked
            # The sweeper passes every 15 s over entries at least 10 s old.
            while missing and time.monotonic() - start < pick(120, 600):
                missing = acked - rig.http.delivered_ids().keys()
                time.sleep(0.5)
            drain_s = time.monotonic() - start
        figures = {
            "requests_acknowledged": len(acked),
            "backlog_mib": mib(backlog // 1024),
            "idle_hwm_mib": mib(idle_kib),
            "hwm_before_drain_mib": mib(before_drain_kib),
            "peak_rss_draining_mib": mib(sampler.peak_rss_kib),
            "peak_anon_draining_mib": mib(sampler.peak_anon_kib),
            "peak_file_draining_mib": mib(sampler.peak_file_kib),
            "peak_hwm_mib": mib(rig.peak_hwm_kib),
            "drain_s": round(drain_s, 1),
            "lost": len(missing),
        }
        record_figures("memory_backlog_drain", figures)
        self.assertGreater(backlog, pick(60, 200) * MIB, figures)
        self.assertEqual(len(missing), 0, figures)
        # The sweeper's re-offers keep to the queue's byte budget (16 MiB).
        self.assertLess(sampler.peak_rss_kib - idle_kib, 80 * 1024, figures)
        self.assertEqual(rig.stop_agent(), 0)

    def test_answer_with_40000_pipelines(self):
        count = 40000
        many = [{"id": "rel-many-%05d" % i, "parser": "json", "ingest_path": "/many/%05d" % i,
                 "sink": {"type": "blackhole", "config": {}}} for i in range(count)]
        rig = Rig(lambda url: raw_pipeline(url) + many, env=small_quarantine())
        self.addCleanup(rig.close)
        started = time.monotonic()
        agent = rig.start_agent(wait_routes=False)
        synced = agent.wait_for_line("Successfully synchronized %d pipelines" % (count + 3), 300)
        sync_s = time.monotonic() - started
        self.assertTrue(synced, agent.lines()[-5:])
        status, _ = post(rig.port, "/many/39999", b'{"a":1}')
        self.assertEqual(status, 200)
        _, hwm = memory_kib(agent.proc.pid)
        record_figures("memory_40000_pipelines",
                       {"start_to_synchronized_s": round(sync_s, 2), "hwm_mib": mib(hwm),
                        "answer_mib": round(len(json.dumps(many)) / MIB, 1)})
        # Registering the ids is one copy of the metrics registry, not one per id
        # (that took about 50 s of CPU).
        self.assertLess(sync_s, pick(60, 15))
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
