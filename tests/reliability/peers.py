"""Loopback destinations that count deliveries by payload id.

Every payload the load generator sends carries an id (see load.py). A
destination extracts the ids from what it receives and counts an id as
delivered once it answered that request with success. Both peers can be told
to fail (answer 503) or to vanish (stop listening, so connections are refused)
and to come back on the same port.
"""

import collections
import gzip
import json
import random
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ID_PATTERN = re.compile(rb"rel-[0-9a-f]{8}-\d+")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # a killed agent resets its connections; nothing to report


class CountingPeer:
    """A destination on a fixed loopback port.

    mode: "ok" (2xx), "fail" (503 for everything), "reject" (400 for
    everything) or "down" (not listening).
    delivered: Counter id -> times it arrived in a request answered 2xx.
    rejected: Counter id -> times it arrived in a request answered 503.
    """

    def __init__(self, name="peer"):
        self.name = name
        self.delivered = collections.Counter()
        self.rejected = collections.Counter()
        self.requests = 0
        self.request_times = []  # time.monotonic() of every request answered
        self.wire_bytes = 0  # request body bytes as they arrived (compressed or not)
        self.decoded_bytes = 0  # the same after Content-Encoding was undone
        self.headers_seen = []  # (path, headers dict) of the first few requests
        self._lock = threading.Lock()
        self._mode = "ok"
        self.latency = (0.0, 0.0)  # seconds before each answer, drawn uniformly
        self.keep_bodies = False  # keep (path, body) of delivered requests in .bodies
        self.bodies = []
        self._server = None
        self._thread = None
        self.port = None
        self._listen()

    # --- what the destination does with a request ------------------------

    def accept(self, path, headers, body):
        """(status, answer body, ids in the request). Subclasses shape this."""
        return 200, b'{"status":"ok"}', ID_PATTERN.findall(body)

    # --- control ----------------------------------------------------------

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def set_mode(self, mode):
        assert mode in ("ok", "fail", "reject", "down")
        with self._lock:
            previous, self._mode = self._mode, mode
        if mode == "down" and previous != "down":
            self._stop_listening()
        elif mode != "down" and previous == "down":
            self._listen()

    def wait_bodies(self, path, predicate, count=1, timeout=30):
        """Kept bodies delivered to `path` that satisfy predicate, once there
        are `count` of them or the time is up."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                found = [b for p, b in self.bodies if p == path and predicate(b)]
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.1)

    def delivered_ids(self):
        with self._lock:
            return collections.Counter(self.delivered)

    def close(self):
        self._stop_listening()

    # --- plumbing ---------------------------------------------------------

    def _listen(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if peer._mode == "down":
                    # Gone: a connection kept from before ends without an answer.
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if peer.latency[1] > 0:
                    time.sleep(random.uniform(*peer.latency))
                wire = len(body)
                if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                    body = gzip.decompress(body)
                status, answer, raw_ids = peer.accept(self.path, dict(self.headers.items()), body)
                ids = [i.decode() for i in raw_ids]
                with peer._lock:
                    peer.requests += 1
                    peer.request_times.append(time.monotonic())
                    peer.wire_bytes += wire
                    peer.decoded_bytes += len(body)
                    if len(peer.headers_seen) < 20:
                        peer.headers_seen.append((self.path, dict(self.headers.items())))
                    failing = peer._mode != "ok"
                    target = peer.rejected if failing or status >= 300 else peer.delivered
                    target.update(ids)
                    if peer.keep_bodies and not failing and status < 300:
                        peer.bodies.append((self.path, body))
                if failing:
                    status, answer = ((400, b'{"error":"rejected"}') if peer._mode == "reject"
                                      else (503, b'{"error":"unavailable"}'))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_POST = do_PUT = do_GET = _handle

            def log_message(self, *args):
                pass

        self._server = _Server(("127.0.0.1", self.port or 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True,
                                        kwargs={"poll_interval": 0.1})
        self._thread.start()

    def _stop_listening(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._server = None


class HttpUpstream(CountingPeer):
    """An HTTP upstream: every POST body is one delivery."""


class BulkPeer(CountingPeer):
    """An Elasticsearch-style bulk endpoint: POST /_bulk with action and
    document lines; each document counts once."""

    def __init__(self, name="bulk"):
        self.documents = 0
        super().__init__(name)

    def accept(self, path, headers, body):
        if not path.startswith("/_bulk"):
            return 404, b'{"error":"no such endpoint"}', []
        lines = [l for l in body.split(b"\n") if l]
        if len(lines) % 2:
            return 400, b'{"error":"odd number of bulk lines"}', []
        ids = []
        for action, doc in zip(lines[0::2], lines[1::2]):
            try:
                json.loads(action)["create"]["_index"]
            except (ValueError, KeyError, TypeError):
                return 400, b'{"error":"bad action line"}', []
            ids.extend(ID_PATTERN.findall(doc))
        with self._lock:
            self.documents += len(lines) // 2
        return 200, b'{"errors":false,"items":[]}', ids


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
