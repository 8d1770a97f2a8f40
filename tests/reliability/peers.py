"""Loopback destinations that count deliveries by payload id.

Every payload the load generator sends carries an id (see load.py). A
destination extracts the ids from what it receives and counts an id as
delivered once it answered that request with success. Both peers can be told
to fail (answer 503) or to vanish (stop listening, so connections are refused)
and to come back on the same port.

The peers serve HTTP/1.1 with kept-alive connections from one asyncio loop on
a thread of their own, and write each answer in one piece: a delivery costs
them a few microseconds, so a scenario that drains a large backlog measures
the agent rather than its destination.
"""

import asyncio
import collections
import gzip
import http
import json
import random
import re
import socket
import threading
import time

ID_PATTERN = re.compile(rb"rel-[0-9a-f]{8}-\d+")

# Limits of what a peer reads before it gives up on a connection.
MAX_HEAD_BYTES = 1 << 20


def _status_line(status):
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Status"
    return b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (status, reason.encode())


_STATUS_LINES = {s: _status_line(s) for s in (200, 400, 404, 503)}


class _Connection(asyncio.Protocol):
    """One client connection: requests are parsed as they arrive (pipelined
    ones too) and answered in order."""

    def __init__(self, peer):
        self.peer = peer
        self.transport = None
        self.buffer = bytearray()
        self.request = None  # (method, target, headers) whose body is awaited
        self.length = 0
        self.close_after = False
        self.expects_continue = False
        self.delayed = False  # an answer waits out the peer's latency

    def connection_made(self, transport):
        self.transport = transport
        self.peer._transports.add(transport)

    def connection_lost(self, exc):
        self.peer._transports.discard(self.transport)

    def data_received(self, data):
        self.buffer += data
        if not self.delayed:
            self._serve()

    def _serve(self):
        # Answers to requests that arrived together (pipelined) go out in one write.
        answers = []
        while not self.transport.is_closing():
            if self.request is None:
                head = self._read_head()
                if head is None:
                    break
                if head is False:
                    answers.append(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                   b"Connection: close\r\n\r\n")
                    self.close_after = True
                    break
                if self.expects_continue and len(self.buffer) < self.length:
                    answers.append(b"HTTP/1.1 100 Continue\r\n\r\n")
            if len(self.buffer) < self.length:
                break
            body = bytes(self.buffer[:self.length])
            del self.buffer[:self.length]
            request, self.request = self.request, None
            delay = self.peer._delay()
            if delay > 0:
                self.delayed = True
                asyncio.get_running_loop().call_later(delay, self._answer_later, request, body)
                break
            answer = self._answer(request, body)
            if answer is None:  # the connection ends without an answer to this one
                self.close_after = True
                break
            answers.append(answer)
            if self.close_after:
                break
        if not self.transport.is_closing():
            if answers:
                self.transport.write(b"".join(answers))
            if self.close_after:
                self.transport.close()

    def _read_head(self):
        """True once a request's head is read, None while it is incomplete,
        False when it cannot be parsed."""
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                self.transport.abort()
            return None
        lines = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
        del self.buffer[:end + 4]
        try:
            method, target, version = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, colon, value = line.partition(":")
                if not colon:
                    raise ValueError(line)
                headers[name.strip()] = value.strip()
            lowered = {k.lower(): v for k, v in headers.items()}
            self.length = int(lowered.get("content-length") or 0)
        except ValueError:
            return False
        self.close_after = (lowered.get("connection", "").lower() == "close"
                            or version != "HTTP/1.1")
        self.expects_continue = lowered.get("expect", "").lower() == "100-continue"
        self.request = (method, target, headers, lowered)
        return True

    def _answer_later(self, request, body):
        self.delayed = False
        if self.transport.is_closing():
            return
        answer = self._answer(request, body)
        if answer is None:
            self.transport.close()
            return
        self.transport.write(answer)
        if self.close_after:
            self.transport.close()
            return
        self._serve()

    def _answer(self, request, body):
        """The answer's bytes, or None when the connection is to end without one."""
        try:
            status, answer = self.peer._respond(request[1], request[2], request[3], body)
        except Exception:  # an undecodable body
            return None
        if status is None:  # gone: a connection kept from before ends without an answer
            return None
        line = _STATUS_LINES.get(status) or _status_line(status)
        return (b"%sContent-Length: %d\r\n%s\r\n%s"
                % (line, len(answer), b"Connection: close\r\n" if self.close_after else b"",
                   answer))


class CountingPeer:
    """A destination on a fixed loopback port.

    mode: "ok" (2xx), "fail" (503 for everything), "reject" (400 for
    everything) or "down" (not listening; kept-alive connections are cut).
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
        self._transports = set()
        self.port = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True,
                                        name="peer-" + name)
        self._thread.start()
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

    def distinct_delivered(self):
        with self._lock:
            return len(self.delivered)

    def close(self):
        if self._loop.is_closed():
            return
        self._stop_listening()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        if not self._thread.is_alive():
            self._loop.close()

    # --- plumbing (on the peer's loop) ------------------------------------

    def _delay(self):
        low, high = self.latency
        return random.uniform(low, high) if high > 0 else 0.0

    def _respond(self, path, headers, lowered, body):
        """Counts a request; (status, answer), or (None, None) when gone."""
        if self._mode == "down":
            return None, None
        wire = len(body)
        if lowered.get("content-encoding", "").lower() == "gzip":
            body = gzip.decompress(body)
        status, answer, raw_ids = self.accept(path, headers, body)
        ids = [i.decode() for i in raw_ids]
        with self._lock:
            self.requests += 1
            self.request_times.append(time.monotonic())
            self.wire_bytes += wire
            self.decoded_bytes += len(body)
            if len(self.headers_seen) < 20:
                self.headers_seen.append((path, dict(headers)))
            failing = self._mode != "ok"
            target = self.rejected if failing or status >= 300 else self.delivered
            for i in ids:
                target[i] += 1
            if self.keep_bodies and not failing and status < 300:
                self.bodies.append((path, body))
        if failing:
            status, answer = ((400, b'{"error":"rejected"}') if self._mode == "reject"
                              else (503, b'{"error":"unavailable"}'))
        return status, answer

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(30)

    def _listen(self):
        async def listen():
            return await self._loop.create_server(
                lambda: _Connection(self), "127.0.0.1", self.port or 0,
                reuse_address=True, backlog=256)

        self._server = self._run(listen())
        self.port = self._server.sockets[0].getsockname()[1]

    def _stop_listening(self):
        if self._server is None:
            return
        server, self._server = self._server, None

        async def stop():
            server.close()
            for transport in list(self._transports):
                transport.abort()
            await server.wait_closed()

        self._run(stop())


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
