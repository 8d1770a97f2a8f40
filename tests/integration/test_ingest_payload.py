"""A log request end to end through the built agent: the local control plane
supplies the routes, loopback sinks receive what the agent delivers, and taps
arrive at the control plane."""

import hashlib
import json
import os
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import Agent, Sink, wait_until

KEY = "payload-it-key-0123456789"


def pipeline(pid, path, parser="json", sink=None, processors=None, **extra):
    p = {"id": pid, "parser": parser, "ingest_path": path,
         "sink": sink or {"type": "blackhole", "config": {}}}
    if processors is not None:
        p["processors"] = processors
    p.update(extra)
    return p


def upstream(sink_url):
    return {"type": "http_upstream", "config": {"endpointUrl": sink_url + "/in"}}


def answer(pipelines, taps=()):
    return {"status": "ok", "accountStatus": "active", "agentStatus": "active",
            "agentName": "it", "environmentName": "it", "pipelines": pipelines,
            "active_taps": list(taps)}


def post(agent, path, body, headers=None):
    status, _, text = agent.request("POST", path, body=body, headers=headers or {})
    return status, text.decode()


class IngestEndToEndTest(unittest.TestCase):
    """One agent, one control plane, one sink; each test uses its own route."""

    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        s = cls.sink.url
        mutator = {"type": "field_mutator", "config": {"actions": [
            {"action_type": "add", "target_field": "env", "new_value": "it"}]}}
        drop_debug = {"type": "filter_drop", "config": {"filters": [
            {"field": "level", "operator": "eq", "value": "debug"}]}}
        scrub = {"type": "pii_scrubber", "config": {"targets": ["email", "name"]}}
        pipelines = [
            pipeline("raw", "/raw", parser="raw", sink=upstream(s)),
            pipeline("json", "/json", sink=upstream(s), processors=[mutator]),
            pipeline("logfmt", "/logfmt", parser="Logfmt", sink=upstream(s)),
            pipeline("drop", "/drop", sink=upstream(s), processors=[drop_debug],
                     secondary_sink={"type": "webhook", "config": {"endpointUrl": s + "/dropped"}}),
            pipeline("hole", "/hole", processors=[mutator]),
            pipeline("deep", "/deep", sink=upstream(s), processors=[scrub, {
                "type": "filter_drop", "config": {"filters": [
                    {"field": "a", "operator": "contains", "value": "never"}]}}]),
            pipeline("tapped", "/tapped", parser="logfmt", sink=upstream(s), processors=[mutator]),
        ]
        cls.cp = ControlPlane(KEY, answer(pipelines, taps=["tapped"]))
        cls.agent = Agent(env={"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cls.cp.url,
                               "VELKOR_HEARTBEAT_INTERVAL_SEC": "15"})
        assert cls.agent.start(), cls.agent.lines()
        assert cls.agent.wait_for_line("Successfully synchronized", timeout=15)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.cp.close()
        cls.sink.close()

    def delivered(self, path, count=1, timeout=10):
        def got():
            items = [r for r in self.sink.requests if r["path"] == path]
            return items if len(items) >= count else None
        return wait_until(got, timeout) or []

    def wait_delivered(self, path, body, timeout=10):
        """True once a request with exactly this body arrived at path."""
        return bool(wait_until(lambda: any(
            r["path"] == path and r["body"] == body for r in self.sink.requests), timeout))

    def test_active_tap_makes_raw_routes_store_records_and_taps_parsed_records(self):
        # A tap is active (on another pipeline), so even the raw route stores records.
        self.assertEqual(post(self.agent, "/raw/x", b"  plain <text> "), (200, '{"status": "ok"}'))
        expected = b'[{"message":"  plain \\u003ctext\\u003e "}]'
        self.assertTrue(self.wait_delivered("/in", expected))
        posted = [r for r in self.sink.requests if r["body"] == expected][0]
        self.assertEqual(posted["headers"].get("Content-Type"), "application/json")

        body = b'[{"message":"user=bob n=1"},{"message":"user=ann n=2"}]'
        self.assertEqual(post(self.agent, "/tapped", body), (200, '{"status": "ok"}'))
        taps = wait_until(lambda: self.cp.taps("tapped"), timeout=5)
        logs = [log for batch in taps for log in batch["logs"]]
        # Tapped before processing: the parsed fields without the mutator's "env".
        self.assertEqual(logs, [{"n": "1", "user": "bob"}, {"n": "2", "user": "ann"}])

    def test_declared_ndjson_and_msgpack_bodies_become_records(self):
        ok = (200, '{"status": "ok"}')
        lines = b'{"n":1,"message":"{\\"m\\":1}"}\r\n\n{"n":2}\nnot json\n'
        self.assertEqual(post(self.agent, "/json/nd", lines,
                              {"Content-Type": "application/x-ndjson; charset=utf-8"}), ok)
        self.assertTrue(self.wait_delivered(
            "/in", b'[{"env":"it","m":1,"n":1},{"env":"it","n":2},{"env":"it","message":"not json"}]'))

        body = msgpack.packb([
            {"n": 3, "at": msgpack.Timestamp(1700000000, 250000000), "raw": b"ab",
             "tags": ["x", None, 1.5]},
            {"n": 4}])
        self.assertEqual(post(self.agent, "/json/mp", body,
                              {"Content-Type": "application/msgpack"}), ok)
        self.assertTrue(self.wait_delivered(
            "/in", b'[{"at":"2023-11-14T22:13:20.250000000Z","env":"it","n":3,"raw":"ab",'
                   b'"tags":["x",null,1.5]},{"env":"it","n":4}]'))

        status, text = post(self.agent, "/json/mp", body[:-1],
                            {"Content-Type": "application/x-msgpack"})
        self.assertEqual((status, json.loads(text)), (400, {"error": "Invalid msgpack body"}))

    def test_records_are_parsed_processed_and_delivered(self):
        self.assertEqual(post(self.agent, "/json", b'[{"b":1,"a":2},{"message":"{\\"m\\":3}"}]'),
                         (200, '{"status": "ok"}'))
        self.assertEqual(post(self.agent, "/logfmt", b'{"msg":"level=info x=\\"a b\\"","log":7}'),
                         (200, '{"status": "ok"}'))
        self.assertTrue(self.wait_delivered("/in", b'[{"a":2,"b":1,"env":"it"},{"env":"it","m":3}]'))
        self.assertTrue(self.wait_delivered("/in", b'[{"level":"info","x":"a b"}]'))

    def test_dropped_records_reach_the_secondary_sink_as_sent(self):
        body = b'[{"level": "debug", "n": 1}, {"level":"info"}]'
        self.assertEqual(post(self.agent, "/drop", body), (200, '{"status": "ok"}'))
        dropped = self.delivered("/dropped")
        self.assertEqual([r["body"] for r in dropped], [b'{"level": "debug", "n": 1}'])
        self.assertEqual(post(self.agent, "/drop", b'{"level":"debug"}'),
                         (200, '{"status": "filtered"}'))
        self.assertEqual(post(self.agent, "/drop", b"[1, 2]"), (200, '{"status": "filtered"}'))

    def test_blackhole_is_routed_and_deep_input_answers_normally(self):
        self.assertEqual(post(self.agent, "/hole", b'{"a":1}'), (200, '{"status": "routed"}'))
        deep = b'{"a":' * 9999 + b'"x@example.com"' + b"}" * 9999
        self.assertEqual(post(self.agent, "/deep", deep), (200, '{"status": "ok"}'))
        too_deep = b"[" * 10001 + b"]" * 10001
        self.assertEqual(post(self.agent, "/deep", too_deep), (200, '{"status": "ok"}'))

    def test_invalid_utf8_becomes_replacement_characters(self):
        self.assertEqual(post(self.agent, "/json", b'{"k":"a\xffb"}'), (200, '{"status": "ok"}'))
        self.assertTrue(self.wait_delivered("/in", b'[{"env":"it","k":"a\\ufffdb"}]'))


class CountersTest(unittest.TestCase):
    """The counters a request moves appear in the next heartbeat."""

    def test_counters_in_next_heartbeat(self):
        drop = {"type": "filter_drop", "config": {"filters": [
            {"field": "drop", "operator": "exists"}]}}
        with Sink() as sink, ControlPlane(KEY, answer([
                pipeline("c1", "/c1", sink=upstream(sink.url), processors=[drop]),
                pipeline("c2", "/c2", parser="raw")])) as cp:
            agent = Agent(env={"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cp.url,
                               "VELKOR_HEARTBEAT_INTERVAL_SEC": "15"})
            with agent:
                self.assertTrue(agent.start())
                self.assertTrue(agent.wait_for_line("Successfully synchronized", timeout=15))
                body = b'[{"drop":1},{"keep":1},{"drop":2}]'
                self.assertEqual(post(agent, "/c1", body)[0], 200)
                self.assertEqual(post(agent, "/c2", b"raw line")[1], '{"status": "routed"}')
                self.assertEqual(post(agent, "/c1", b"[1]")[1], '{"status": "filtered"}')
                beats = cp.wait_heartbeats(2, timeout=25)
                self.assertGreaterEqual(len(beats), 2)
                second = beats[1]["body"]
                m = second["metrics"]
                self.assertEqual((m["routed_logs"], m["filtered_logs"], m["routed_log_bytes"]),
                                 (2, 2, len(body) + len(b"raw line")))
                c1 = second["pipeline_metrics"]["c1"]
                self.assertEqual((c1["routed_logs"], c1["filtered_logs"], c1["routed_log_bytes"]),
                                 (1, 2, len(body)))


class _TapOnlyControlPlane:
    """Refuses heartbeats at the transport level (the agent then starts from its
    cache) and records tap uploads."""

    def __init__(self):
        self.taps = []
        cp = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length)
                if self.path != "/v1/heartbeat/tap-data":
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                cp.taps.append(json.loads(data))
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def write_cache(workdir, api_key, table):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    os.makedirs(os.path.join(workdir, "config"), exist_ok=True)
    nonce = os.urandom(12)
    key = hashlib.sha256(api_key.encode()).digest()
    sealed = AESGCM(key).encrypt(nonce, json.dumps(table).encode(), None)
    with open(os.path.join(workdir, "config", "local_cache.enc"), "wb") as f:
        f.write(nonce + sealed)


class PassThroughTest(unittest.TestCase):
    def test_old_cache_forwards_bodies_unparsed_and_taps_raw_payloads(self):
        with Sink() as sink:
            cp = _TapOnlyControlPlane()
            agent = Agent(env={"VELKOR_AGENT_API_KEY": KEY, "VELKOR_API_URL": cp.url})
            try:
                write_cache(agent.workdir, KEY, {
                    "account_status": "active", "agent_status": "active",
                    "last_sync": "2020-01-01T00:00:00Z", "active_taps": ["old"],
                    "routes": [{"id": "old", "parser": "json", "matchers": {"path_prefix": "/old"},
                                "actions": {}, "sink_type": "http_upstream",
                                "sink_config": {"endpointUrl": sink.url + "/old"},
                                "payload_processors": [{"type": "sampling",
                                                        "config": {"sample_rate": 0}}]}]})
                self.assertTrue(agent.start())
                self.assertTrue(agent.wait_for_line("Offline mode active", timeout=15))
                body = b'{"message": "{\\"x\\":1}"}  '
                self.assertEqual(post(agent, "/old", body), (200, '{"status": "ok"}'))
                got = sink.wait_for(1)
                self.assertEqual(got[0]["body"], body)
                taps = wait_until(lambda: cp.taps, timeout=5)
                self.assertEqual(taps, [{"logs": [{"raw_payload": body.decode()}],
                                         "pipeline_id": "old"}])
            finally:
                agent.close()
                cp.close()


if __name__ == "__main__":
    unittest.main()
