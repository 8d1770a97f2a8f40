"""velkor-control-plane on its own: what the agent tests and `make run` rely on."""

import json
import unittest
import urllib.error
import urllib.request

from tests.integration.control_plane import ControlPlane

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


if __name__ == "__main__":
    unittest.main()
