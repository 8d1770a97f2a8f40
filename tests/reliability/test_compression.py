"""Compressed uploads on the wire: the same workload (arrays of 100 records)
through an Elasticsearch sink without and with "compression": "gzip". The
peer decodes every gzip body; figures compare the bytes on the wire and the
agent's CPU time per record. The phases run plain, gzip, gzip, plain: work a
phase leaves behind (compaction of the log it filled and emptied) lands on the
next one, and this order charges it to both modes alike."""

import http.client
import json
import os
import random
import time
import unittest

from .peers import BulkPeer
from .rig import Rig, pick, record_figures

PLAIN_PATH = "/rel/plain"
GZIP_PATH = "/rel/gzip"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def array_of_records(run_id, first, rng):
    records = []
    for n in range(first, first + 100):
        records.append({
            "id": "rel-%s-%d" % (run_id, n),
            "timestamp": "2026-12-15T10:%02d:%02d.%03dZ" % (n // 60 % 60, n % 60, n % 1000),
            "level": rng.choice(["info", "info", "info", "warn", "error"]),
            "service": rng.choice(["checkout", "search", "auth", "catalog"]),
            "message": "request %s %s took %d ms" % (
                rng.choice(["GET", "POST"]), rng.choice(["/cart", "/items", "/login"]),
                rng.randint(1, 900)),
            "http": {"status": rng.choice([200, 200, 200, 404, 500]),
                     "bytes": rng.randint(100, 90000)},
            "user_id": rng.randint(1, 100000),
        })
    return json.dumps(records).encode()


class CompressionTest(unittest.TestCase):
    def setUp(self):
        self.plain = BulkPeer("plain")
        self.gzip = BulkPeer("gzip")
        self.addCleanup(self.plain.close)
        self.addCleanup(self.gzip.close)
        extra = [
            {"id": "rel-plain", "parser": "json", "ingest_path": PLAIN_PATH,
             "sink": {"type": "elasticsearch",
                      "config": {"endpoint": self.plain.url, "index": "r", "batchTime": "1"}}},
            {"id": "rel-gzip", "parser": "json", "ingest_path": GZIP_PATH,
             "sink": {"type": "elasticsearch",
                      "config": {"endpoint": self.gzip.url, "index": "r", "batchTime": "1",
                                 "compression": "gzip"}}},
        ]
        self.rig = Rig(extra_pipelines=extra)
        self.addCleanup(self.rig.close)

    def phase(self, path, peer, requests, run_id):
        """Sends the workload to path; returns (agent CPU seconds, records)."""
        rng = random.Random(7)  # the same records in both phases
        bodies = [array_of_records(run_id, i * 100, rng) for i in range(requests)]
        pid = self.rig.agent.proc.pid
        want = len(peer.delivered_ids()) + requests * 100
        cpu_before = cpu_seconds(pid)
        conn = http.client.HTTPConnection("127.0.0.1", self.rig.port, timeout=30)
        for body in bodies:
            conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.read()), (200, b'{"status": "ok"}'))
        conn.close()
        records = requests * 100
        deadline = time.monotonic() + 120
        while len(peer.delivered_ids()) < want and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(peer.delivered_ids()), want)
        return cpu_seconds(pid) - cpu_before, records

    def test_gzip_cuts_the_bytes_on_the_wire(self):
        self.rig.start_agent()
        requests = pick(100, 2000)
        cpu = {"plain": 0.0, "gzip": 0.0}
        records = 0
        for n, mode in enumerate(["plain", "gzip", "gzip", "plain"]):
            path, peer = (PLAIN_PATH, self.plain) if mode == "plain" else (GZIP_PATH, self.gzip)
            seconds, count = self.phase(path, peer, requests, "0000%04d" % n)
            cpu[mode] += seconds
            records += count
        records //= 2  # per mode
        plain_cpu, gzip_cpu = cpu["plain"], cpu["gzip"]
        figures = {
            "records": records,
            "plain_wire_bytes": self.plain.wire_bytes,
            "gzip_wire_bytes": self.gzip.wire_bytes,
            "gzip_decoded_bytes": self.gzip.decoded_bytes,
            "wire_ratio": round(self.plain.wire_bytes / max(1, self.gzip.wire_bytes), 2),
            "plain_cpu_us_per_record": round(plain_cpu * 1e6 / records, 2),
            "gzip_cpu_us_per_record": round(gzip_cpu * 1e6 / records, 2),
            "extra_cpu_ratio": round(gzip_cpu / plain_cpu - 1, 3) if plain_cpu else None,
        }
        record_figures("compression", figures)
        self.rig.save_logs("compression")
        # The decoded bodies are the plain ones, byte for byte in size.
        self.assertEqual(self.gzip.decoded_bytes, self.plain.wire_bytes, figures)
        self.assertGreaterEqual(figures["wire_ratio"], 5, figures)
        self.assertEqual(self.rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
