"""Reusable pieces for integration tests that drive the built binaries.

Agent starts a binary from VELKOR_BIN_DIR in a fresh temporary working
directory with a chosen environment, on a free loopback port, and captures its
log lines. Sink is a threaded loopback HTTP server that records what it
receives and answers with a settable status and body (a destination, or a
stand-in control plane). Nothing here talks to anything but 127.0.0.1.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIN_DIR = os.environ.get("VELKOR_BIN_DIR", os.path.join(os.getcwd(), "build", "test"))
_LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_url():
    """A base URL where nothing answers (connection refused), so no request leaves the host."""
    return "http://127.0.0.1:%d" % free_port()


class Agent:
    """One run of a built binary.

    env: variables on top of the defaults below; a value of None removes one.
    Defaults: VELKOR_AGENT_API_KEY, VELKOR_PORT (a free port), VELKOR_API_URL
    (a closed loopback port), DLQ_DIR (inside the working directory).
    """

    def __init__(self, env=None, binary="velkor-agent", workdir=None, port=None, wrapper=None,
                 tls_context=None):
        self.port = port or free_port()
        # An ssl.SSLContext when the agent serves TLS: request() and the
        # readiness check then speak https with it.
        self.tls_context = tls_context
        # A command the binary runs under, e.g. ["prlimit", "--nofile=64:64"].
        self.wrapper = list(wrapper or [])
        self.workdir = workdir or tempfile.mkdtemp(prefix="velkor-it-")
        self._own_workdir = workdir is None
        self.binary = os.path.join(BIN_DIR, binary)
        base = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "VELKOR_AGENT_API_KEY": "integration-test-key",
            "VELKOR_PORT": str(self.port),
            "VELKOR_API_URL": closed_url(),
            "DLQ_DIR": os.path.join(self.workdir, "dlq"),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"):
            if name in os.environ:
                base[name] = os.environ[name]
        for key, value in (env or {}).items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
        self.env = base
        self.proc = None
        self._lines = []
        self._lines_cv = threading.Condition()
        self._reader = None

    # --- life cycle -------------------------------------------------------

    def start(self, wait=True, timeout=15):
        """Starts the process; with wait, returns once /health answers (True) or
        the process has exited (False)."""
        self.proc = subprocess.Popen(
            self.wrapper + [self.binary], cwd=self.workdir, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        return self.wait_ready(timeout) if wait else True

    def wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                status, _, _ = self.request("GET", "/health", timeout=1)
                if status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def send_signal(self, sig):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout=20):
        """The exit code, or None if the process is still running after timeout."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._reader:
            self._reader.join(5)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends sig and returns the exit code (None if it did not exit)."""
        self.send_signal(sig)
        return self.wait_exit(timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- log --------------------------------------------------------------

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lines_cv:
                self._lines.append(line)
                self._lines_cv.notify_all()

    def raw_lines(self):
        with self._lines_cv:
            return list(self._lines)

    def lines(self):
        """Log messages without their date and time prefix."""
        return [_LOG_PREFIX.sub("", line) for line in self.raw_lines()]

    def untagged_lines(self):
        """Log messages of the agent core: those without a "[Component]" tag."""
        return [line for line in self.lines() if not line.startswith("[")]

    def wait_for_line(self, fragment, timeout=10):
        """The first message containing fragment, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self._lines_cv:
            while True:
                for line in self._lines:
                    message = _LOG_PREFIX.sub("", line)
                    if fragment in message:
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lines_cv.wait(left)

    # --- requests ---------------------------------------------------------

    def url(self, path):
        scheme = "https" if self.tls_context else "http"
        return "%s://127.0.0.1:%d%s" % (scheme, self.port, path)

    def request(self, method, path, body=None, headers=None, timeout=10):
        """One request on a new connection: (status, headers dict, body bytes)."""
        if self.tls_context:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.tls_context)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def connect(self, timeout=10):
        """A raw socket to the agent."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)


def wait_until(predicate, timeout=10, interval=0.05):
    """Polls predicate until it returns something true or timeout seconds
    pass; returns its last value (false on a time-out)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_routed(agent, path, timeout=10):
    """Waits until a POST to path is no longer answered 404 (the routing table
    arrived); False on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if agent.request("POST", path, body=b"{}")[0] != 404:
            return True
        time.sleep(0.1)
    return False


class Sink:
    """A loopback HTTP server that records every request.

    status and body are used for every answer (settable at any time, or
    through responder(request) -> (status, body)). requests holds dicts with
    method, path, headers and body.
    """

    def __init__(self, status=200, body=b"{}", content_type="application/json"):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.responder = None
        self.requests = []
        self._cv = threading.Condition()
        sink = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                record = {"method": self.command, "path": self.path,
                          "headers": dict(self.headers.items()), "body": data}
                with sink._cv:
                    sink.requests.append(record)
                    sink._cv.notify_all()
                status, body = (sink.responder(record) if sink.responder
                                else (sink.status, sink.body))
                if isinstance(body, (dict, list)):
                    body = json.dumps(body).encode()
                elif isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", sink.content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = _handle

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def wait_for(self, count, timeout=10):
        """Waits until at least count requests arrived; returns the list."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cv.wait(left)
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
