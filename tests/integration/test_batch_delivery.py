"""Batch delivery through the built agent: entries for Datadog, Elasticsearch
and S3 are grouped by the batch sweeper and uploaded to loopback peers (a
recording sink, and s3rver from tests/peers for S3)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import Agent, Sink, wait_until

KEY = "batch-it-key-0123456789"
DD_KEY = "dd-secret-api-key"
S3_SECRET = "S3RVER"
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")


class S3rver:
    """s3rver on a free loopback port with one bucket."""

    def __init__(self, bucket):
        script = os.path.join(PEERS, "node_modules", "s3rver", "bin", "s3rver.js")
        if not os.path.exists(script):
            raise RuntimeError("%s is missing: run scripts/install-deps" % script)
        self.dir = tempfile.mkdtemp(prefix="velkor-s3rver-")
        self.proc = subprocess.Popen(
            ["node", script, "-d", self.dir, "-a", "127.0.0.1", "-p", "0", "--silent",
             "--configure-bucket", bucket],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = ""
        m = None
        for _ in range(5):  # a blank line comes first
            line = self.proc.stdout.readline().decode()
            seen += line
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m or not line:
                break
        if not m:
            self.close()
            raise RuntimeError("s3rver did not start: %r" % seen)
        self.url = "http://127.0.0.1:%s" % m.group(1)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as resp:
            return resp.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def pipeline(pid, path, sink_type, config):
    return {"id": pid, "parser": "json", "ingest_path": path,
            "sink": {"type": sink_type, "config": dict(config, batchTime="1")}}


class BatchDeliveryTest(unittest.TestCase):
    def test_groups_reach_datadog_elasticsearch_and_s3(self):
        sink = Sink()
        self.addCleanup(sink.close)
        s3 = S3rver("it-bucket")
        self.addCleanup(s3.close)
        cp = ControlPlane(KEY, {
            "status": "ok", "accountStatus": "active", "agentStatus": "active",
            "agentName": "it", "environmentName": "it", "pipelines": [
                pipeline("dd", "/dd", "datadog", {"apiKey": DD_KEY, "site": "datadoghq.eu"}),
                pipeline("es", "/es", "elasticsearch",
                         {"endpoint": sink.url + "/cluster/", "index": "logs"}),
                pipeline("s3", "/s3", "aws_s3", {
                    "bucketName": "it-bucket", "region": "eu-west-3", "accessKeyId": "S3RVER",
                    "secretAccessKey": S3_SECRET, "pathTemplate": "logs/YYYY/"}),
            ]})
        self.addCleanup(cp.close)
        agent = Agent({"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cp.url,
                       "VELKOR_DATADOG_INTAKE_URL": sink.url + "/intake",
                       "AWS_ENDPOINT_URL_S3": s3.url})
        self.addCleanup(agent.close)
        self.assertTrue(agent.start())

        def post(path, message):
            status, _, _ = agent.request("POST", path, body=json.dumps({"msg": message}))
            return status == 200

        self.assertTrue(wait_until(lambda: post("/dd", "one"), 10))
        for path, message in (("/dd", "two"), ("/es", "one"), ("/es", "two"), ("/s3", "one")):
            self.assertTrue(post(path, message))

        # The first sweep comes 5 s after start; the entries are then over 1 s old.
        requests = wait_until(lambda: len(sink.requests) >= 2 and sink.requests, 20)
        by_path = {r["path"]: r for r in requests}
        dd = by_path["/intake/api/v2/logs"]
        self.assertEqual(dd["headers"]["DD-API-KEY"], DD_KEY)
        self.assertEqual(dd["headers"]["Content-Type"], "text/plain")
        lines = dd["body"].decode().split("\n")
        self.assertEqual([json.loads(l)[0]["msg"] for l in lines], ["one", "two"])

        es = by_path["/cluster/_bulk"]
        self.assertEqual(es["headers"]["Content-Type"], "application/x-ndjson")
        bulk = es["body"].decode().split("\n")
        self.assertEqual(bulk[0], '{"create": {"_index": "logs"}}')
        self.assertEqual(bulk[2], '{"create": {"_index": "logs"}}')
        self.assertEqual(json.loads(bulk[3])["msg"], "two")
        self.assertEqual(bulk[4], "")

        listing = wait_until(lambda: b"<Key>" in s3.get("/it-bucket?list-type=2")
                             and s3.get("/it-bucket?list-type=2"), 10)
        key = re.search(rb"<Key>([^<]+)</Key>", listing).group(1).decode()
        self.assertRegex(key, r"^logs/\d{4}/velkor-\d{8}-\d{6}-[0-9a-f]{8}\.json$")
        self.assertEqual(json.loads(s3.get("/it-bucket/" + key))[0]["msg"], "one")

        self.assertIsNotNone(agent.wait_for_line("[Batcher] Successfully flushed", 5))
        flushed = [l for l in agent.lines() if l.startswith("[Batcher] Successfully flushed")]
        self.assertEqual(sorted(l.split(" to ")[1] for l in flushed),
                         ["datadog", "elasticsearch", "it-bucket"])
        for line in agent.lines():
            self.assertNotIn(DD_KEY, line)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
