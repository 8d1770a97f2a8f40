"""A bounded load generator that remembers what the agent promised.

Each request carries a unique id ("rel-<run>-<n>") in a JSON record. The
generator keeps every id with the answer it got: an id answered 200
{"status": "ok"} is acknowledged, and the agent must deliver it. Requests that
fail at the transport level (the agent was killed mid-request) are counted as
unanswered; they carry no promise. Every loop stops at its deadline or its
request budget, whichever comes first, and talks to 127.0.0.1 only.
"""

import collections
import http.client
import os
import threading
import time

OK = b'{"status": "ok"}'


class Load:
    """Paced load on one or more agent paths from `threads` client threads.

    port: the agent's port (read again after every connection failure, through
    port_fn, so a restarted agent on the same port is picked up).
    paths: request paths, used round-robin per request.
    rate: requests per second per thread (0: as fast as answers come).
    """

    def __init__(self, port_fn, paths, threads=4, rate=100, max_requests=200000,
                 body_size=200, headers=None):
        self.port_fn = port_fn
        self.paths = list(paths)
        self.threads = threads
        self.rate = rate
        self.max_requests = max_requests
        self.run_id = os.urandom(4).hex()
        self.filler_bytes = max(0, body_size - 60) // 2
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", "application/json")
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._next = 0
        self._workers = []
        # id -> path, for every acknowledged request
        self.acked = {}
        self.answers = collections.Counter()  # (status, body) -> count
        self.retry_after = collections.Counter()  # Retry-After of 503 answers -> count
        self.unanswered = 0
        self.started_at = None
        self.stopped_at = None

    def _take_id(self):
        with self._lock:
            if self._next >= self.max_requests:
                return None
            n = self._next
            self._next += 1
        return n

    def start(self):
        """Starts the client threads; a stopped Load may be started again and
        keeps counting where it was."""
        self._stop.clear()
        self._workers = []
        self.started_at = time.monotonic()
        for i in range(self.threads):
            t = threading.Thread(target=self._run, args=(i,), daemon=True)
            t.start()
            self._workers.append(t)
        return self

    def stop(self, timeout=30):
        self._stop.set()
        for t in self._workers:
            t.join(timeout)
        self.stopped_at = time.monotonic()

    def run_for(self, seconds):
        """Starts, runs for `seconds` (or until the budget is spent), stops."""
        self.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and any(t.is_alive() for t in self._workers):
            time.sleep(0.05)
        self.stop()
        return self

    def sent(self):
        with self._lock:
            return self._next

    def acked_ids(self, path=None):
        with self._lock:
            return {i for i, p in self.acked.items() if path is None or p == path}

    def summary(self):
        with self._lock:
            answers = {"%d %s" % (s, b.decode("utf-8", "replace")): c
                       for (s, b), c in self.answers.most_common()}
            return {"sent": self._next, "acknowledged": len(self.acked),
                    "unanswered": self.unanswered, "answers": answers}

    def _run(self, index):
        conn = None
        interval = 1.0 / self.rate if self.rate else 0
        next_at = time.monotonic()
        k = index
        while not self._stop.is_set():
            n = self._take_id()
            if n is None:
                break
            if interval:
                next_at += interval
                delay = next_at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)  # paced to the requested rate
                else:
                    next_at = time.monotonic()
            path = self.paths[k % len(self.paths)]
            k += 1
            rid = "rel-%s-%d" % (self.run_id, n)
            # The id appears once per payload: destinations count its occurrences.
            # Random padding does not compress, so payloads take their full size
            # on disk too.
            body = ('{"id":"%s","message":"reliability payload","pad":"%s"}'
                    % (rid, os.urandom(self.filler_bytes).hex())).encode()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port_fn(), timeout=30)
                conn.request("POST", path, body=body, headers=self.headers)
                resp = conn.getresponse()
                answer = resp.read()
                status = resp.status
                retry_after = resp.getheader("Retry-After") if status == 503 else None
                if resp.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
                with self._lock:
                    self.unanswered += 1
                # The agent is down or restarting: back off a little.
                self._stop.wait(0.05)
                continue
            with self._lock:
                self.answers[(status, answer)] += 1
                if status == 503:
                    self.retry_after[retry_after] += 1
                if status == 200 and answer == OK:
                    self.acked[rid] = path
        if conn is not None:
            conn.close()
