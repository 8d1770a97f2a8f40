"""velkor-control-plane on its own: what the agent tests and `make run` rely on."""

import http.client
import json
import unittest
import urllib.error
import urllib.request

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import wait_until

KEY = "tool-test-key-0001"


def call(cp, method, path, body=None, key=None):
    headers = {"Content-Type": "application/json"}
    if key:
        headers["X-Agent-Token"] = key
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(cp.url + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class ControlPlaneToolTest(unittest.TestCase):
    def setUp(self):
        self.cp = ControlPlane(KEY, {"agentStatus": "active", "pipelines": []})
        self.addCleanup(self.cp.close)

    def test_heartbeat_answers_from_the_file_and_rereads_it(self):
        body = '{"agent_id":"a-1","metrics":{"routed_logs":1},"hostname":"h"}'
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", body, "wrong")[0], 401)
        status, answer = call(self.cp, "POST", "/v1/heartbeat", body, KEY)
        self.assertEqual((status, json.loads(answer)), (200, {"agentStatus": "active", "pipelines": []}))
        self.cp.write_answer({"agentStatus": "inactive", "pipelines": [{"id": "p"}]})
        status, answer = call(self.cp, "POST", "/v1/heartbeat", body, KEY)
        self.assertEqual(json.loads(answer)["agentStatus"], "inactive")
        # The last accepted body per agent, exactly as sent.
        status, agents = call(self.cp, "GET", "/v1/agents")
        self.assertEqual(agents, b'{"a-1":' + body.encode() + b"}")
        beats = self.cp.heartbeats()
        self.assertEqual([b["answer_status"] for b in beats], [401, 200, 200])
        self.assertEqual(beats[1]["content_type"], "application/json")

    def test_admin_overrides_then_falls_back_to_the_file(self):
        self.cp.set_answer(500, '{"error":"down"}', count=2)
        beat = '{"agent_id":"a"}'
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", beat, KEY), (500, b'{"error":"down"}'))
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", beat, KEY)[0], 500)
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", beat, KEY)[0], 200)
        self.cp.set_answer(200, "null")
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", beat, KEY), (200, b"null"))
        self.cp.reset()
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", beat, KEY)[0], 200)
        self.assertEqual(len(self.cp.heartbeats()), 1)

    def test_tap_uploads_are_kept_per_pipeline(self):
        upload = '{"logs":[{"m":1}],"pipeline_id":"p1"}'
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat/tap-data", upload, "wrong")[0], 401)
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat/tap-data", upload, KEY)[0], 200)
        self.assertEqual(call(self.cp, "POST", "/v1/heartbeat/tap-data", "{", KEY)[0], 400)
        self.assertEqual(self.cp.taps("p1"), [{"logs": [{"m": 1}], "pipeline_id": "p1"}])
        self.assertEqual(self.cp.taps("p2"), [])



def raw_call(port, method, path, body=None, headers=None):
    """One request with exactly these headers (Host included when given)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class AccessTest(unittest.TestCase):
    """Who may read and steer the control plane (a page the developer visits,
    a DNS name rebound to 127.0.0.1, a listener beyond loopback)."""

    def test_on_loopback_a_foreign_host_or_origin_is_refused_without_the_key(self):
        with ControlPlane(KEY, {"pipelines": [{"id": "p", "sink": {"type": "blackhole"}}]}) as cp:
            own = "127.0.0.1:%d" % cp.port
            evil = "evil.example:%d" % cp.port
            override = '{"status": 500, "body": "{}"}'
            cases = [
                # (method, path, body, headers, status)
                ("POST", "/admin/answer", override, {"Host": evil}, 403),
                ("POST", "/admin/answer", override, {"Host": own, "Origin": "http://evil.example"}, 403),
                ("POST", "/admin/answer", override, {"Host": own, "Origin": "null"}, 403),
                ("POST", "/admin/answer", override, {"Host": own, "Sec-Fetch-Site": "cross-site"}, 403),
                ("POST", "/admin/answer", override, {"Host": own, "X-Agent-Token": "wrong"}, 401),
                # HTTP/1.1 without Host: refused by the server (400) or here (403).
                ("POST", "/admin/reset", "{}", {}, (400, 403)),
                ("POST", "/console/api/taps/p/start", "", {"Host": own, "Origin": "http://evil.example"}, 403),
                ("GET", "/v1/agents", None, {"Host": evil}, 403),
                ("GET", "/admin/heartbeats", None, {"Host": evil}, 403),
                ("GET", "/sink/app", None, {"Host": evil}, 403),
                ("GET", "/console/api/pipelines", None, {"Host": "127.0.0.1:1"}, 403),
                ("GET", "/v1/agents", None, {"Host": "localhost:%d" % cp.port}, 200),
                ("GET", "/console/api/agents", None, {"Host": own, "Origin": "http://" + own}, 200),
                ("POST", "/console/api/taps/p/stop", "", {"Host": own, "Origin": "http://" + own,
                                                          "Sec-Fetch-Site": "same-origin"}, 200),
                ("GET", "/", None, {"Host": evil}, 200),  # the page holds no data
                ("POST", "/sink/app", "x", {"Host": evil}, 200),  # agents post with their own Host
            ]
            for method, path, body, headers, status in cases:
                with self.subTest(method=method, path=path, headers=headers):
                    if "Host" not in headers:
                        conn = http.client.HTTPConnection("127.0.0.1", cp.port, timeout=10)
                        conn.putrequest(method, path, skip_host=True)
                        conn.putheader("Content-Length", str(len(body or "")))
                        conn.endheaders((body or "").encode())
                        got = conn.getresponse().status
                        conn.close()
                    else:
                        got = raw_call(cp.port, method, path, body, headers)[0]
                    self.assertIn(got, status if isinstance(status, tuple) else (status,))
            # None of the refused overrides took effect.
            beat = '{"agent_id":"a"}'
            self.assertEqual(call(cp, "POST", "/v1/heartbeat", beat, KEY)[0], 200)
            # The key opens the admin endpoints from anywhere.
            self.assertEqual(raw_call(cp.port, "POST", "/admin/answer", override,
                                      {"Host": evil, "X-Agent-Token": KEY})[0], 200)
            self.assertEqual(raw_call(cp.port, "POST", "/admin/reset", "{}",
                                      {"Host": evil, "Authorization": "Bearer " + KEY})[0], 200)

    def test_beyond_loopback_every_view_and_change_needs_the_key(self):
        with ControlPlane(KEY, {"pipelines": [{"id": "p"}]}, listen="0.0.0.0") as cp:
            own = {"Host": "127.0.0.1:%d" % cp.port}
            keyed = dict(own, Authorization="Bearer " + KEY)
            for method, path in (("GET", "/v1/agents"), ("GET", "/v1/taps/p"), ("GET", "/sink/app"),
                                 ("POST", "/sink/app"), ("GET", "/console/api/agents"),
                                 ("GET", "/console/api/pipelines"),
                                 ("POST", "/console/api/taps/p/start")):
                with self.subTest(method=method, path=path):
                    body = "x" if method == "POST" else None
                    self.assertEqual(raw_call(cp.port, method, path, body, own)[0], 401)
                    self.assertEqual(raw_call(cp.port, method, path, body, keyed)[0], 200)
            self.assertEqual(raw_call(cp.port, "GET", "/admin/heartbeats", None, keyed)[0], 404)
            self.assertEqual(raw_call(cp.port, "GET", "/", None, own)[0], 200)
            self.assertEqual(call(cp, "POST", "/v1/heartbeat", '{"agent_id":"a"}', KEY)[0], 200)


class StoredStateTest(unittest.TestCase):
    def setUp(self):
        self.cp = ControlPlane(KEY, {"pipelines": []})
        self.addCleanup(self.cp.close)

    def test_refused_heartbeats_are_not_stored_and_stored_ones_are_bounded(self):
        big = json.dumps({"agent_id": "intruder", "padding": "x" * 256 * 1024})
        for _ in range(20):
            self.assertEqual(call(self.cp, "POST", "/v1/heartbeat", big, "wrong")[0], 401)
        status, raw = call(self.cp, "GET", "/admin/heartbeats")
        self.assertLess(len(raw), 20 * 200)
        records = json.loads(raw)
        self.assertEqual([(r["answer_status"], r["body_bytes"]) for r in records],
                         [(401, len(big))] * 20)
        self.assertNotIn(b"intruder", raw)
        self.assertEqual(self.cp.agents(), {})

        conn = http.client.HTTPConnection("127.0.0.1", self.cp.port, timeout=10)
        for i in range(1010):
            conn.request("POST", "/v1/heartbeat", '{"agent_id":"a","n":%d}' % i,
                         {"X-Agent-Token": KEY})
            conn.getresponse().read()
        conn.close()
        records = self.cp.heartbeats()
        self.assertEqual(len(records), 1000)
        self.assertEqual(records[-1]["body"]["n"], 1009)
        agents = json.loads(call(self.cp, "GET", "/console/api/agents")[1])["agents"]
        self.assertEqual(len(agents[0]["history"]["t"]), 240)  # one hour at 15 s

    def test_control_characters_in_log_lines_are_escaped(self):
        forged = "2026/01/01 00:00:00 forged line"
        call(self.cp, "POST", "/v1/heartbeat", json.dumps({"agent_id": "a\n" + forged}), KEY)
        call(self.cp, "POST", "/sink/n%0Dx", "body\n" + forged)  # the path is percent-decoded
        self.assertTrue(wait_until(lambda: any("sink n" in l for l in self.cp.lines), 5), self.cp.lines)
        self.assertFalse([l for l in self.cp.lines if l.startswith(forged)], self.cp.lines)
        text = "\n".join(self.cp.lines)
        self.assertIn("heartbeat from agent a\\n" + forged, text)
        self.assertIn("sink n\\rx received", text)
        self.assertIn("body\\n" + forged, text)


class PipelinesFileTest(unittest.TestCase):
    GOOD = {"agentName": "dev", "pipelines": [
        {"id": "p", "ingest_path": "/p", "auth_enabled": "true", "auth_token": "route-secret-1",
         "rate_limit_req_sec": 5,
         "sink": {"type": "elasticsearch", "config": {
             "endpoint": "http://user:url-secret-2@127.0.0.1:9", "password": "es-secret-3",
             "apiKey": "api-secret-4", "index": "logs"}},
         "secondary_sink": {"type": "webhook", "config": {
             "endpointUrl": "http://127.0.0.1:9/x", "authorizationHeader": "Bearer hdr-secret-5"}}}],
        "active_taps": []}

    def setUp(self):
        self.cp = ControlPlane(KEY, self.GOOD)
        self.addCleanup(self.cp.close)

    def answer(self):
        status, body = call(self.cp, "POST", "/v1/heartbeat", '{"agent_id":"a"}', KEY)
        return status, json.loads(body)

    def view(self):
        return json.loads(call(self.cp, "GET", "/console/api/pipelines")[1])

    def test_a_broken_file_keeps_the_last_good_version_and_shows_why(self):
        self.assertEqual(self.answer(), (200, self.GOOD))
        broken = json.loads(json.dumps(self.GOOD))
        broken["pipelines"][0]["rate_limit_req_sec"] = "5"
        for text, error in (('{"pipelines": [', "invalid JSON"),
                            (json.dumps(broken), "pipelines[0].rate_limit_req_sec: expected an integer"),
                            ("[]", "expected a JSON object")):
            with self.subTest(error=error):
                self.cp.write_answer(text)
                self.assertEqual(self.answer(), (200, self.GOOD))
                view = self.view()
                self.assertIn(error, view["error"])
                self.assertEqual(view["answer"]["pipelines"][0]["id"], "p")
        fixed = dict(self.GOOD, agentName="fixed")
        self.cp.write_answer(fixed)
        self.assertEqual(self.answer(), (200, fixed))
        self.assertIsNone(self.view()["error"])

    def test_without_any_good_version_heartbeats_get_500(self):
        self.cp.write_answer("{")
        status, body = self.answer()
        self.assertEqual(status, 500)
        self.assertIn("invalid JSON", body["error"])

    def test_the_console_view_masks_secrets(self):
        raw = call(self.cp, "GET", "/console/api/pipelines")[1].decode()
        for secret in ("route-secret-1", "url-secret-2", "es-secret-3", "api-secret-4", "hdr-secret-5"):
            self.assertNotIn(secret, raw)
        sink = json.loads(raw)["answer"]["pipelines"][0]["sink"]["config"]
        self.assertEqual(sink["index"], "logs")
        self.assertEqual(sink["endpoint"], "http://********@127.0.0.1:9")

    def test_console_taps_change_the_answer_and_the_stream_stops_at_the_click(self):
        self.assertEqual(raw_call(self.cp.port, "POST", "/console/api/taps/nope/start", "",
                                  {"Host": "127.0.0.1:%d" % self.cp.port})[0], 404)
        self.assertEqual(call(self.cp, "POST", "/console/api/taps/p/start")[0], 200)
        self.assertEqual(self.answer()[1]["active_taps"], ["p"])

        def upload(n):
            body = json.dumps({"logs": [{"n": n}, {"n": n + 1}], "pipeline_id": "p"})
            self.assertEqual(call(self.cp, "POST", "/v1/heartbeat/tap-data", body, KEY)[0], 200)

        def shown(after=0):
            view = json.loads(call(self.cp, "GET", "/console/api/taps/p?after=%d" % after)[1])
            return view["active"], [e["record"]["n"] for e in view["entries"]], view["last_seq"]

        upload(1)
        active, records, seq = shown()
        self.assertEqual((active, records), (True, [2, 1]))  # newest first
        upload(3)
        self.assertEqual(shown(seq)[1], [4, 3])
        self.assertEqual(call(self.cp, "POST", "/console/api/taps/p/stop")[0], 200)
        self.assertEqual(self.answer()[1]["active_taps"], [])
        upload(5)  # the agent taps until its next heartbeat
        self.assertEqual(shown()[:2], (False, [4, 3, 2, 1]))
        self.assertEqual(len(self.cp.taps("p")), 3)
        # Without overrides the file is served as it is again.
        self.assertEqual(self.answer(), (200, self.GOOD))


if __name__ == "__main__":
    unittest.main()
