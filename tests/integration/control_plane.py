"""The built velkor-control-plane as a test peer.

ControlPlane starts the binary from VELKOR_BIN_DIR on a free loopback port with
a pipelines file it writes (or on another listen address; tests still talk to
127.0.0.1), and wraps its read-outs (agents, heartbeats, taps)
and its admin endpoints (answer overrides, reset). read_cache decrypts an
agent's routing cache the way the agent wrote it.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

from tests.integration.harness import BIN_DIR

_LISTENING = re.compile(r"listening on http://\S+:(\d+)")


class ControlPlane:
    """One run of velkor-control-plane answering with `answer` (a dict in the
    heartbeat answer's shape) for agents that present `key`."""

    def __init__(self, key, answer=None, listen="127.0.0.1"):
        self.key = key
        self.dir = tempfile.mkdtemp(prefix="velkor-cp-")
        self.pipelines_path = os.path.join(self.dir, "pipelines.json")
        self.write_answer(answer if answer is not None else {"pipelines": []})
        self.proc = subprocess.Popen(
            [os.path.join(BIN_DIR, "velkor-control-plane"), "--key", key, "--port", "0",
             "--listen", listen, "--pipelines", self.pipelines_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                 **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}})
        self.port = None
        self.lines = []
        ready = threading.Event()

        def read():
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.lines.append(line)
                m = _LISTENING.search(line)
                if m and self.port is None:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        if not ready.wait(15) or self.port is None:
            self.close()
            raise RuntimeError("velkor-control-plane did not start: %s" % self.lines)
        self.url = "http://127.0.0.1:%d" % self.port

    def write_answer(self, answer):
        """Replaces the pipelines file; the control plane serves it from the next heartbeat."""
        text = answer if isinstance(answer, str) else json.dumps(answer)
        tmp = self.pipelines_path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.pipelines_path)

    # --- read-outs --------------------------------------------------------

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.read()

    def heartbeats(self):
        """Every heartbeat received so far, in order. Each record has
        answer_status, token_matches, content_type, agent_id, received_at_ms and
        body."""
        raw = self._call("GET", "/admin/heartbeats")
        return json.loads(raw)

    def heartbeat_bodies_ordered(self):
        """The heartbeat bodies as lists of (key, value) pairs, nested objects
        likewise, so tests can check member order."""
        raw = self._call("GET", "/admin/heartbeats")
        records = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
        return [dict(r)["body"] for r in records]

    def wait_heartbeats(self, count, timeout):
        deadline = time.monotonic() + timeout
        while True:
            beats = self.heartbeats()
            if len(beats) >= count or time.monotonic() >= deadline:
                return beats
            time.sleep(0.05)

    def agents(self):
        return json.loads(self._call("GET", "/v1/agents"))

    def taps(self, pipeline_id):
        return json.loads(self._call("GET", "/v1/taps/" + pipeline_id))

    # --- admin ------------------------------------------------------------

    def set_answer(self, status, body="", count=0):
        """The next `count` heartbeat answers (every one when 0) are status and body."""
        self._call("POST", "/admin/answer", {"status": status, "body": body, "count": count})

    def reset(self):
        self._call("POST", "/admin/reset", {})

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_cache(path, api_key):
    """Decrypts an agent's routing cache: (plaintext bytes, file size).
    Raises cryptography's InvalidTag when the key or any byte is wrong."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    with open(path, "rb") as f:
        data = f.read()
    key = hashlib.sha256(api_key.encode()).digest()
    return AESGCM(key).decrypt(data[:12], data[12:], None), len(data)
