"""The pieces every reliability scenario shares.

Rig brings up the local control plane (velkor-control-plane), the loopback
destinations of peers.py and the agent, with pipelines that route to them, and
restarts the agent in the same working directory and DLQ_DIR. Figures are
printed and collected in build/reliability/figures-<mode>.json.

RELIABILITY_MODE=quick (default; CI) or long (minutes per scenario; local).
"""

import json
import os
import signal
import sys
import tempfile
import time
import shutil

from tests.integration.control_plane import ControlPlane
from tests.integration.harness import Agent, free_port

from .peers import BulkPeer, HttpUpstream

MODE = os.environ.get("RELIABILITY_MODE", "quick")
LONG = MODE == "long"
API_KEY = "reliability-agent-key-7f3a9c2e51d0"
HTTP_PATH = "/rel/http"
BULK_PATH = "/rel/bulk"
OUT_DIR = os.environ.get("RELIABILITY_OUT", os.path.join(os.getcwd(), "build", "reliability"))


def pick(quick, long):
    return long if LONG else quick


def record_figures(scenario, figures):
    """Prints a scenario's figures and merges them into the mode's figures file."""
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "figures-%s.json" % MODE)
    try:
        with open(path) as f:
            everything = json.load(f)
    except (OSError, ValueError):
        everything = {}
    everything[scenario] = figures
    with open(path, "w") as f:
        json.dump(everything, f, indent=2, sort_keys=True)
    sys.stderr.write("\n[%s] %s: %s\n" % (MODE, scenario, json.dumps(figures, sort_keys=True)))


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB, (0, 0) once it is gone."""
    rss = hwm = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def pipelines(http_url, bulk_url, extra=None):
    answer = {
        "status": "ok", "accountStatus": "active", "agentStatus": "active",
        "agentName": "reliability", "environmentName": "test",
        "pipelines": [
            {"id": "rel-http", "parser": "json", "ingest_path": HTTP_PATH,
             "sink": {"type": "http_upstream", "config": {"endpointUrl": http_url + "/ingest"}}},
            {"id": "rel-bulk", "parser": "json", "ingest_path": BULK_PATH,
             "sink": {"type": "elasticsearch",
                      "config": {"endpoint": bulk_url, "index": "reliability",
                                 "batchTime": "1"}}},
        ],
        "active_taps": [],
    }
    for pipeline in extra or []:
        answer["pipelines"].append(pipeline)
    return answer


class Rig:
    """Control plane + destinations + one agent that can be killed and restarted."""

    def __init__(self, extra_pipelines=None, env=None, dlq_dir=None, api_key=API_KEY):
        """extra_pipelines: more pipeline definitions, or a function of the
        HTTP upstream's base URL that returns them."""
        self.workdir = tempfile.mkdtemp(prefix="velkor-rel-")
        self.port = free_port()
        self.http = HttpUpstream("http")
        self.bulk = BulkPeer("bulk")
        self.api_key = api_key
        if callable(extra_pipelines):
            extra_pipelines = extra_pipelines(self.http.url)
        self.cp = ControlPlane(api_key, pipelines(self.http.url, self.bulk.url, extra_pipelines))
        self.env = {
            "VELKOR_AGENT_API_KEY": api_key,
            "VELKOR_API_URL": self.cp.url,
            "VELKOR_HEARTBEAT_INTERVAL_SEC": "15",
            "DLQ_DIR": dlq_dir or os.path.join(self.workdir, "dlq"),
        }
        self.env.update(env or {})
        self.agent = None
        self.starts = 0
        self.peak_hwm_kib = 0
        self.logs = []  # every agent run's log lines, in order

    # --- agent life cycle -------------------------------------------------

    def start_agent(self, wait_routes=True, timeout=30, wrapper=None):
        self.agent = Agent(env=self.env, workdir=self.workdir, port=self.port, wrapper=wrapper)
        self.starts += 1
        if not self.agent.start(timeout=timeout):
            raise RuntimeError("agent did not start: %s" % self.agent.lines()[-20:])
        if wait_routes and not self.agent.wait_for_line("Successfully synchronized", timeout):
            raise RuntimeError("agent got no routing table: %s" % self.agent.lines()[-20:])
        return self.agent

    def sample_memory(self):
        if self.agent and self.agent.proc and self.agent.proc.poll() is None:
            rss, hwm = memory_kib(self.agent.proc.pid)
            self.peak_hwm_kib = max(self.peak_hwm_kib, hwm)
            return rss, hwm
        return 0, 0

    def kill_agent(self):
        """SIGKILL, as a crash would: no shutdown, no flush."""
        self.sample_memory()
        self.agent.send_signal(signal.SIGKILL)
        self.agent.wait_exit(20)
        self._keep_logs()

    def stop_agent(self):
        if self.agent is None:
            return None
        self.sample_memory()
        code = self.agent.stop(signal.SIGTERM, timeout=30)
        self._keep_logs()
        return code

    def _keep_logs(self):
        self.logs.extend(self.agent.raw_lines())
        self.agent.close()

    def all_logs(self):
        current = self.agent.raw_lines() if self.agent and self.agent.proc else []
        return self.logs + current

    # --- read-outs --------------------------------------------------------

    def dlq_bytes(self):
        return dir_bytes(self.env["DLQ_DIR"])

    def reported_buffer_bytes(self):
        """buffer_size_bytes of the agent's latest heartbeat (the log's size on disk)."""
        beats = self.cp.heartbeats()
        for beat in reversed(beats):
            body = beat.get("body")
            if isinstance(body, dict) and "metrics" in body:
                return body["metrics"].get("buffer_size_bytes", 0)
        return 0

    def wait_delivered(self, expected_http, expected_bulk, timeout):
        """Waits until every expected id reached its destination; returns the
        seconds it took, or None on time-out."""
        start = time.monotonic()
        deadline = start + timeout
        while True:
            self.sample_memory()
            # Comparing the sets copies every id: only once the counts allow it,
            # so polling costs the destinations nothing while a backlog drains.
            if (self.http.distinct_delivered() >= len(expected_http)
                    and self.bulk.distinct_delivered() >= len(expected_bulk)):
                missing_http = expected_http - self.http.delivered_ids().keys()
                missing_bulk = expected_bulk - self.bulk.delivered_ids().keys()
                if not missing_http and not missing_bulk:
                    return time.monotonic() - start
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.2)

    def delivery_figures(self, load):
        """Acknowledged, delivered, lost and duplicated, per destination and in total."""
        figures = {}
        totals = {"acknowledged": 0, "delivered": 0, "lost": 0, "duplicated": 0,
                  "delivered_unacknowledged": 0}
        for name, peer, path in (("http_upstream", self.http, HTTP_PATH),
                                 ("elasticsearch", self.bulk, BULK_PATH)):
            acked = load.acked_ids(path)
            got = peer.delivered_ids()
            ours = {i: c for i, c in got.items() if i.startswith("rel-%s-" % load.run_id)}
            f = {
                "acknowledged": len(acked),
                "delivered": len(acked & ours.keys()),
                "lost": len(acked - ours.keys()),
                "duplicated": sum(c - 1 for c in ours.values() if c > 1),
                "delivered_unacknowledged": len(ours.keys() - acked),
            }
            figures[name] = f
            for k in totals:
                totals[k] += f[k]
        figures["total"] = totals
        figures["lost_ids_sample"] = sorted(
            (load.acked_ids(HTTP_PATH) - self.http.delivered_ids().keys())
            | (load.acked_ids(BULK_PATH) - self.bulk.delivered_ids().keys()))[:10]
        return figures

    def save_logs(self, name):
        """Writes every agent run's log and the control plane's to OUT_DIR."""
        os.makedirs(OUT_DIR, exist_ok=True)
        path = os.path.join(OUT_DIR, "%s-%s.log" % (name, MODE))
        with open(path, "w") as f:
            f.write("\n".join(self.all_logs()) + "\n--- control plane ---\n")
            f.write("\n".join(self.cp.lines) + "\n")
        return path

    def close(self):
        if self.agent:
            self.agent.close()
        self.cp.close()
        self.http.close()
        self.bulk.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
