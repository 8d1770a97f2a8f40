#!/usr/bin/env python3
"""Peak memory of the agent while the control plane sends a huge heartbeat answer.

A loopback stand-in control plane answers POST /v1/heartbeat with 200 and a
1.5 GiB body, either announced (Content-Length) or chunked (length unknown),
streamed as fast as the agent reads it. The agent's first heartbeat reads it;
the script waits for the heartbeat's verdict in the log (or for the stream to
end), then reports the agent's peak RSS (VmHWM). Every run stops by itself.

    python3 bench/heartbeat_answer.py --agent build/release/velkor-agent
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER_BYTES = 3 << 29  # 1.5 GiB
PIECE = b'{"pipelines":[' + b" " * (1 << 20)  # JSON-ish text, 1 MiB a write


def make_handler(mode, sent):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if mode == "length":
                self.send_header("Content-Length", str(ANSWER_BYTES))
            else:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = ANSWER_BYTES
            try:
                while left > 0:
                    piece = PIECE[: min(len(PIECE), left)]
                    if mode == "length":
                        self.wfile.write(piece)
                    else:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    left -= len(piece)
                    sent[0] += len(piece)
                if mode != "length":
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the agent hung up: what the cap is for
            self.close_connection = True

    return Handler


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run(agent, mode, timeout):
    sent = [0]
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(mode, sent))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="velkor-hb-bench-")
    env = dict(os.environ, VELKOR_AGENT_API_KEY="bench-key",
               VELKOR_API_URL="http://127.0.0.1:%d" % server.server_address[1],
               VELKOR_PORT=str(free_port()), DLQ_DIR=os.path.join(work, "dlq"),
               VELKOR_HEARTBEAT_INTERVAL_SEC="120")
    log_path = os.path.join(work, "agent.log")
    with open(log_path, "w") as log:
        proc = subprocess.Popen([os.path.abspath(agent)], cwd=work, env=env,
                                stdout=log, stderr=subprocess.STDOUT)
    verdict = None
    peak = 0
    deadline = time.time() + timeout
    try:
        while time.time() < deadline and proc.poll() is None:
            peak = max(peak, vm_hwm_kib(proc.pid))
            with open(log_path) as f:
                for line in f:
                    if "[Heartbeat]" in line and ("Failed to read response body" in line
                                                  or "unmarshaling" in line
                                                  or "Network request failed" in line):
                        verdict = line.strip()[20:]
            if verdict:
                time.sleep(0.2)
                peak = max(peak, vm_hwm_kib(proc.pid))
                break
            time.sleep(0.05)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return peak, sent[0], verdict


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default="build/release/velkor-agent")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    for mode in ("length", "chunked"):
        peak, sent, verdict = run(args.agent, mode, args.timeout)
        print("%-8s peak RSS %7.1f MB, %7.1f MB sent before the agent stopped reading; %s"
              % (mode, peak / 1024, sent / 1e6, verdict or "no verdict within the time limit"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
