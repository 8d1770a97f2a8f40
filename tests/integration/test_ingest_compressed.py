"""Compressed request bodies (Content-Encoding gzip or deflate): decoded before
payload handling, within the body limit; unknown codings refused."""

import gzip
import json
import time
import unittest
import zlib

from .harness import Agent, Sink, wait_routed

OK = b'{"status": "ok"}'
TOO_LARGE = b'{"error": "Payload exceeds 10MB limit"}'
UNSUPPORTED = b'{"error": "Unsupported Media Type"}'
LIMIT = 10485760


class CompressedBodyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = Sink()
        cls.control = Sink(body={
            "status": "ok", "accountStatus": "active", "agentStatus": "active",
            "pipelines": [
                {"id": "json", "parser": "json", "ingest_path": "/json",
                 "sink": {"type": "http_upstream",
                          "config": {"endpointUrl": cls.upstream.url + "/json"}}},
                {"id": "raw", "parser": "raw", "ingest_path": "/raw",
                 "sink": {"type": "http_upstream",
                          "config": {"endpointUrl": cls.upstream.url + "/raw"}}},
            ],
            "active_taps": [],
        })
        cls.agent = Agent({"VELKOR_API_URL": cls.control.url})
        if not cls.agent.start() or not wait_routed(cls.agent, "/raw"):
            lines = cls.agent.lines()
            cls.tearDownClass()
            raise RuntimeError("agent did not start: %s" % lines)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.control.close()
        cls.upstream.close()

    def post(self, path, body, coding):
        status, _, answer = self.agent.request("POST", path, body=body,
                                               headers={"Content-Encoding": coding})
        return status, answer

    def delivered(self, path, marker, timeout=10):
        """The first body delivered to path that holds marker, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for request in list(self.upstream.requests):
                if request["path"] == path and marker in request["body"]:
                    return request["body"]
            time.sleep(0.05)
        return None

    def test_gzip_and_deflate_bodies_are_decoded_before_parsing_and_stored_decoded(self):
        records = [{"id": "gz-1", "message": "level=info"}, {"id": "gz-2"}]
        text = json.dumps(records).encode()
        self.assertEqual(self.post("/json", gzip.compress(text), "gzip"), (200, OK))
        stored = self.delivered("/json", b"gz-1")
        self.assertIsNotNone(stored)
        self.assertEqual([r["id"] for r in json.loads(stored)], ["gz-1", "gz-2"])

        raw = b"raw line deflated \x00\xff"
        self.assertEqual(self.post("/raw", zlib.compress(raw), "deflate"), (200, OK))
        self.assertEqual(self.delivered("/raw", b"deflated"), raw)

    def test_decoded_size_limit_and_unknown_codings(self):
        exact = gzip.compress(b"a" * LIMIT)
        self.assertEqual(self.post("/raw", exact, "gzip"), (200, OK))
        bomb = gzip.compress(b"\0" * (LIMIT + 1))
        self.assertLess(len(bomb), 20000)
        self.assertEqual(self.post("/raw", bomb, "gzip"), (413, TOO_LARGE))
        self.assertEqual(self.post("/raw", b"not gzip", "gzip"), (413, TOO_LARGE))
        self.assertEqual(self.post("/raw", b"compressed?", "br"), (415, UNSUPPORTED))
        self.assertEqual(self.post("/raw", gzip.compress(b"x"), "gzip, zstd"), (415, UNSUPPORTED))
        # /health never looks at the body.
        status, _, body = self.agent.request("POST", "/health", body=b"x",
                                             headers={"Content-Encoding": "br"})
        self.assertEqual((status, body), (200, OK))


if __name__ == "__main__":
    unittest.main()
