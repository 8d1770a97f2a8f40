#!/usr/bin/env python3
"""End-to-end load benchmark of the agent beside nginx, on 127.0.0.1 only.

One nginx (own temporary prefix, unprivileged port) is both the ceiling and the
agent's HTTP sink: every POST is answered "return 200" once nginx has read the
body off the socket (it discards it); only the sink location keeps an access
log, which counts the deliveries. The local control plane serves the pipelines
below. For every workload and repetition, wrk (1 thread, 64 connections,
bounded runs) loads nginx and then a freshly started Release agent with the
same body; the agent's CPU (utime+stime over the run), peak RSS (VmHWM) and
whether delivery kept pace (entries delivered to the sink against requests
accepted, at the end of the run and after a short drain) are recorded.

Workloads:
  a  one ~290-byte JSON record, "json" route: json parser, field mutator
     (add + rename), PII scrubber (email, ip); sink http_upstream -> nginx
  b  a JSON array of 100 such records, same route
  c  one raw line, "raw" route without processors; sink blackhole

    bench/e2e/run.py [--duration 10] [--repeat 3] [--workloads abc] [--json out.json]

Figures are medians over the repetitions; ratios compare agent and nginx of
the same repetition. The machine is shared: the load average is printed too.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

RECORD = {
    "timestamp": "2026-03-01T12:34:56.789Z",
    "level": "info",
    "service": "checkout-api",
    "host": "web-07",
    "trace_id": "4bf92f3577b34da6a3ce929d0e0e4736",
    "user": "u-48213",
    "message": "payment accepted for order 88412 by jane.doe@example.com from 203.0.113.42 in 183 ms",
    "status": 200,
    "duration_ms": 183,
}
RAW_LINE = ('203.0.113.42 - - [01/Mar/2026:12:34:56 +0000] "POST /api/v1/checkout HTTP/1.1" 200 '
            '1534 "https://shop.example.com/cart" "Mozilla/5.0 (X11; Linux x86_64; rv:124.0) '
            'Gecko/20100101 Firefox/124.0" rt=0.183 uct=0.001 uht=0.182 urt=0.182 req=88412 cache=MISS upstream=10.0.3.17:8080 bytes_in=2311\n')

# Targets, as ratios to nginx's req/s in the same repetition. The array
# workload is judged in records/s against nginx on single records: nginx on the
# 29 KB array body is printed too, but twice that would be no target at all.
TARGETS = {"a": ("req/s", 0.25), "b": ("records/s", 2.0), "c": ("req/s", 0.5)}
REFERENCE_BODY = {"a": "a", "b": "a", "c": "c"}
RSS_LIMIT_MB = 64


def record(i):
    r = dict(RECORD)
    r["message"] = r["message"].replace("88412", str(88412 + i))
    return r


def bodies():
    one = json.dumps(record(0), separators=(",", ":"))
    hundred = json.dumps([record(i) for i in range(100)], separators=(",", ":"))
    return {
        "a": (one.encode(), "application/json", 1, "/logs/json", "ok"),
        "b": (hundred.encode(), "application/json", 100, "/logs/json", "ok"),
        "c": (RAW_LINE.encode(), "text/plain", 1, "/logs/raw", "routed"),
    }


def pipelines(sink_url):
    return {
        "status": "ok",
        "accountStatus": "active",
        "agentStatus": "active",
        "agentName": "bench",
        "environmentName": "bench",
        "pipelines": [
            {
                "id": "bench-json",
                "parser": "json",
                "ingest_path": "/logs/json",
                "auth_enabled": "false",
                "processors": [
                    {"type": "field_mutator", "config": {"actions": [
                        {"action_type": "add", "target_field": "env", "new_value": "production"},
                        {"action_type": "rename", "target_field": "user", "new_value": "user_id"},
                    ]}},
                    {"type": "pii_scrubber", "config": {"targets": ["email", "ip"]}},
                ],
                "sink": {"type": "http_upstream", "config": {"endpointUrl": sink_url}},
            },
            {
                "id": "bench-raw",
                "parser": "raw",
                "ingest_path": "/logs/raw",
                "auth_enabled": "false",
                "sink": {"type": "blackhole", "config": {}},
            },
        ],
    }


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, body, content_type, timeout=2):
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except OSError:
        return 0, ""


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def status_kb(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def thread_ticks(pid):
    """utime+stime and name per thread id."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            ticks[tid] = (name, int(fields[11]) + int(fields[12]))
        except (OSError, ValueError):
            pass
    return ticks


def busiest_threads(before, after, seconds, count=5):
    """The busiest threads' CPU over the run, in cores, with their names."""
    used = sorted(((after[t][1] - before.get(t, ("", 0))[1]) / CLK_TCK / seconds, after[t][0])
                  for t in after)
    return [f"{name}:{u:.2f}" for u, name in reversed(used[-count:])]


def context_switches(pid):
    """Voluntary and involuntary switches summed over the process's threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def parse_latency(text):
    """wrk prints '2.10ms', '850.00us', '1.02s'; returns milliseconds."""
    units = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}
    for suffix in ("us", "ms", "s", "m"):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * units[suffix]
    return float(text)


def run_wrk(url, body_path, content_type, args):
    env = dict(os.environ, BENCH_BODY=body_path, BENCH_CONTENT_TYPE=content_type)
    cmd = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s",
           "--timeout", "5s", "--latency", "-s", os.path.join(HERE, "post.lua"), url]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         timeout=args.duration + 30).stdout
    result = {"requests": 0, "non2xx": 0, "errors": 0, "rps": 0.0, "p50": None, "p99": None}
    in_distribution = False
    for line in out.splitlines():
        words = line.split()
        if not words:
            continue
        if line.startswith("  Latency Distribution"):
            in_distribution = True
            continue
        if in_distribution and words[0] in ("50%", "99%"):
            result["p50" if words[0] == "50%" else "p99"] = parse_latency(words[1])
        if "requests in" in line:
            result["requests"] = int(words[0])
            in_distribution = False
        if line.startswith("Requests/sec:"):
            result["rps"] = float(words[1])
        if line.startswith("  Non-2xx or 3xx responses:"):
            result["non2xx"] = int(words[-1])
        if line.startswith("  Socket errors:"):
            result["errors"] = sum(int(w.rstrip(",")) for w in words[3::2])
    if result["requests"] == 0:
        raise SystemExit("wrk produced no result:\n" + out)
    return result


class Nginx:
    def __init__(self, work, sink_rate=0):
        self.dir = os.path.join(work, "nginx")
        self.port = free_port()
        self.sink_log = os.path.join(self.dir, "sink.log")
        os.makedirs(os.path.join(self.dir, "tmp"))
        conf = os.path.join(self.dir, "nginx.conf")
        temp = os.path.join(self.dir, "tmp")
        # A slow sink: requests to /sink/ beyond sink_rate per second are held
        # (never refused), then passed to the plain answer. "return" would
        # answer before limit_req runs, hence the proxy_pass.
        slow_zone = slow_sink = ""
        if sink_rate:
            slow_zone = f"limit_req_zone $binary_remote_addr zone=sink:1m rate={sink_rate}r/s;"
            slow_sink = (f"limit_req zone=sink burst=1000000; "
                         f"proxy_pass http://127.0.0.1:{self.port}/ceiling;")
        else:
            slow_sink = "return 200;"
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 2;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
  # Bodies of up to 64 KiB (the 100-record arrays are ~30 KB) are read in
  # memory, never refused or spilled to a file.
  client_max_body_size 16m;
  client_body_buffer_size 64k;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  log_format sink '$uri $status $request_length';
  {slow_zone}
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;
    location / {{ return 200; }}
    location /sink/ {{ access_log {self.sink_log} sink; {slow_sink} }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf],
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: post(f"http://127.0.0.1:{self.port}/", b"x", "text/plain")[0] == 200,
                 10, "nginx")

    def sink_count(self, uri):
        try:
            with open(self.sink_log) as f:
                return sum(1 for line in f if line.startswith(uri + " 200 "))
        except FileNotFoundError:
            return 0

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ControlPlane:
    def __init__(self, work, binary, sink_url):
        self.port = free_port()
        self.key = "bench-key"
        path = os.path.join(work, "pipelines.json")
        with open(path, "w") as f:
            json.dump(pipelines(sink_url), f)
        self.proc = subprocess.Popen(
            [binary, "--key", self.key, "--port", str(self.port), "--pipelines", path],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "control-plane.log"), "w"))
        wait_for(lambda: post(f"http://127.0.0.1:{self.port}/v1/agents", b"", "text/plain")[0]
                 not in (0,), 10, "control plane")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Agent:
    def __init__(self, work, binary, cp, name, wrapper=()):
        self.dir = os.path.join(work, "agent-" + name)
        os.makedirs(self.dir)
        self.port = free_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "VELKOR_AGENT_API_KEY": cp.key,
            "VELKOR_API_URL": f"http://127.0.0.1:{cp.port}",
            "VELKOR_PORT": str(self.port),
            "DLQ_DIR": os.path.join(self.dir, "dlq"),
        }
        self.log = open(os.path.join(self.dir, "agent.log"), "w")
        self.proc = subprocess.Popen([*wrapper, binary], cwd=self.dir, env=env, stdout=self.log,
                                     stderr=self.log)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def median(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    if not all(isinstance(v, (int, float)) for v in values):
        return sorted(values, key=str)[(len(values) - 1) // 2]  # lists: one of them, not a mean
    return statistics.median(values)


def write_body(work, name, spec):
    path = os.path.join(work, f"body-{name}")
    with open(path, "wb") as f:
        f.write(spec[0])
    return path


def run_workload(name, specs, args, work, nginx, cp):
    body, content_type, records, path, expected = specs[name]
    body_path = write_body(work, name, specs[name])
    reference = REFERENCE_BODY[name]
    reference_path = write_body(work, reference, specs[reference])
    reps = []
    for rep in range(args.repeat):
        load_before = loadavg()
        nginx_url = f"http://127.0.0.1:{nginx.port}/ceiling"
        ceiling = run_wrk(nginx_url, body_path, content_type, args)
        if reference != name:
            ceiling_ref = run_wrk(nginx_url, reference_path, specs[reference][1], args)
        else:
            ceiling_ref = ceiling

        wrapper = ()
        if args.profile == "callgrind":
            out = os.path.join(args.profile_dir, f"callgrind.out.{name}{rep}")
            wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                       "--separate-threads=no", "--dump-instr=no")
        agent = Agent(work, args.agent, cp, f"{name}{rep}", wrapper)
        sink_uri = "/sink/bench"
        try:
            sink_start = nginx.sink_count(sink_uri)
            warmup_ok = 0

            def ready():
                nonlocal warmup_ok
                status, text = post(agent.url(path), body, content_type)
                if status == 200 and expected in text:
                    warmup_ok += 1
                    return True
                return False

            wait_for(ready, 120 if wrapper else 15, f"the agent to route {path}")
            ticks_before = cpu_ticks(agent.proc.pid)
            switches_before = context_switches(agent.proc.pid)
            threads_before = thread_ticks(agent.proc.pid)
            recorder = None
            if args.profile == "perf":
                recorder = subprocess.Popen(
                    ["perf", "record", "-e", "cpu-clock", "-F", "999", "-g", "-o",
                     os.path.join(args.profile_dir, f"perf.data.{name}{rep}"),
                     "-p", str(agent.proc.pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            result = run_wrk(agent.url(path), body_path, content_type, args)
            if recorder:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(60)
            cpu_s = (cpu_ticks(agent.proc.pid) - ticks_before) / CLK_TCK
            switches = context_switches(agent.proc.pid) - switches_before
            busiest = busiest_threads(threads_before, thread_ticks(agent.proc.pid), args.duration)
            accepted = warmup_ok + result["requests"] - result["non2xx"]
            delivers = expected == "ok"
            delivered_end = nginx.sink_count(sink_uri) - sink_start if delivers else None
            drain_s = None
            delivered_after = delivered_end
            if delivers:
                started = time.monotonic()
                while time.monotonic() - started < args.drain:
                    delivered_after = nginx.sink_count(sink_uri) - sink_start
                    if delivered_after >= accepted:
                        drain_s = time.monotonic() - started
                        break
                    time.sleep(0.1)
            hwm_kb = status_kb(agent.proc.pid, "VmHWM")
            rss_kb = status_kb(agent.proc.pid, "VmRSS")
            threads = status_kb(agent.proc.pid, "Threads")
        finally:
            agent.stop()
        rep_result = {
            "load_before": load_before,
            "nginx_rps": ceiling["rps"],
            "nginx_reference_rps": ceiling_ref["rps"],
            "nginx_p50_ms": ceiling["p50"],
            "nginx_p99_ms": ceiling["p99"],
            "rps": result["rps"],
            "records_per_s": result["rps"] * records,
            "p50_ms": result["p50"],
            "p99_ms": result["p99"],
            "non2xx": result["non2xx"],
            "socket_errors": result["errors"],
            "cpu_cores": cpu_s / args.duration,
            "cpu_us_per_request": cpu_s * 1e6 / max(1, result["requests"]),
            "switches_per_request": switches / max(1, result["requests"]),
            "busiest_threads_cores": busiest,
            "peak_rss_mb": hwm_kb / 1024,
            "rss_end_mb": rss_kb / 1024,
            "threads": threads,
            "accepted": accepted,
            "delivered_end": delivered_end,
            "delivered_after_drain": delivered_after,
            "drain_s": drain_s,
        }
        metric = rep_result["records_per_s"] if TARGETS[name][0] == "records/s" else result["rps"]
        rep_result["ratio"] = metric / ceiling_ref["rps"] if ceiling_ref["rps"] else 0
        reps.append(rep_result)
        print(f"  {name}#{rep + 1}: load {load_before:.1f}  nginx {ceiling['rps']:.0f} req/s"
              + (f" ({ceiling_ref['rps']:.0f} on {reference})" if reference != name else "")
              + "  "
              f"agent {result['rps']:.0f} req/s ({rep_result['records_per_s']:.0f} rec/s)  "
              f"ratio {rep_result['ratio']:.2f}  cpu {rep_result['cpu_cores']:.2f} "
              f"({rep_result['cpu_us_per_request']:.0f} us/req, "
              f"{rep_result['switches_per_request']:.1f} cs/req, busiest threads {busiest})  "
              f"rss {rep_result['peak_rss_mb']:.1f} MB  "
              + (f"delivered {delivered_end}/{accepted} at end, {delivered_after} after drain"
                 + (f" ({drain_s:.1f} s)" if drain_s is not None else " (not drained)")
                 if delivers else "blackhole"), flush=True)
    return reps


def summarise(results, repeat):
    print()
    print(f"Medians over {repeat} repetitions; nginx in the same repetition")
    print(f"{'wl':<3}{'nginx':>8}{'agent':>8}{'records/s':>10}{'ratio':>6}{'target':>11}"
          f"{'p50 ms':>7}{'p99 ms':>7}{'cpu':>5}{'us/req':>7}{'rss MB':>7}  delivery")
    for name, reps in results.items():
        unit, target = TARGETS[name]
        m = {k: median([r[k] for r in reps]) for k in reps[0] if k != "drain_s"}
        verdict = "ok" if m["ratio"] >= target else "MISS"
        drains = [r["drain_s"] for r in reps]
        if reps[0]["delivered_end"] is None:
            delivery = "n/a (blackhole)"
        else:
            at_end = m["delivered_end"] / m["accepted"] * 100
            drained = "/".join("-" if d is None else f"{d:.1f}" for d in drains)
            delivery = (f"{at_end:.0f}% at end, " +
                        (f"drained in {drained} s" if None not in drains
                         else f"NOT drained ({drained})"))
        rss = f"{m['peak_rss_mb']:.1f}" + ("" if m["peak_rss_mb"] <= RSS_LIMIT_MB else "!")
        print(f"{name:<3}{m['nginx_reference_rps']:>8.0f}{m['rps']:>8.0f}"
              f"{m['records_per_s']:>10.0f}{m['ratio']:>6.2f}{'>=' + str(target) + ' ' + verdict:>11}"
              f"{m['p50_ms']:>7.2f}{m['p99_ms']:>7.2f}{m['cpu_cores']:>5.2f}"
              f"{m['cpu_us_per_request']:>7.0f}{rss:>7}  {delivery}")
    print("nginx, agent: req/s; ratio: agent req/s (a, c) or records/s (b) over nginx req/s on "
          "single records (a, b) or the raw line (c);")
    print(f"cpu: agent cores busy during the run, us/req: agent CPU per request; rss: peak "
          f"(VmHWM), limit {RSS_LIMIT_MB} MB; delivery: sink entries over accepted requests "
          "(wrk leaves up to 64 uncounted in flight)")
    if "b" in results:
        print(f"b: nginx answers {median([r['nginx_rps'] for r in results['b']]):.0f} req/s "
              "on the 29 KB array body itself")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/release/velkor-agent"))
    parser.add_argument("--control-plane",
                        default=os.path.join(ROOT, "build/release/velkor-control-plane"))
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workloads", default="abc")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--drain", type=float, default=10.0,
                        help="seconds to wait for the sink to catch up after a run")
    parser.add_argument("--sink-rate", type=int, default=0,
                        help="make the agent's HTTP sink slower than ingest: at most this many "
                             "deliveries per second (nginx limit_req; 0: unlimited)")
    parser.add_argument("--json", help="write every repetition's figures here")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--profile", choices=("perf", "callgrind"),
                        help="profile the agent: perf (cpu-clock samples during the load) or "
                             "callgrind (the agent runs under valgrind; use a short --duration)")
    parser.add_argument("--profile-dir", default=".", help="where profiles are written")
    args = parser.parse_args()
    if args.duration <= 0 or args.duration > 60:
        raise SystemExit("--duration must be 1..60 seconds")
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit(f"needs {tool} (scripts/install-deps)")
    args.agent = os.path.abspath(args.agent)
    args.control_plane = os.path.abspath(args.control_plane)
    args.profile_dir = os.path.abspath(args.profile_dir)
    for binary in (args.agent, args.control_plane):
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"missing {binary} (make bench-e2e builds it)")

    work = tempfile.mkdtemp(prefix="velkor-e2e.")
    nginx = cp = None
    results = {}
    try:
        nginx = Nginx(work, args.sink_rate)
        cp = ControlPlane(work, args.control_plane, f"http://127.0.0.1:{nginx.port}/sink/bench")
        specs = bodies()
        print(f"e2e: wrk -t{args.threads} -c{args.connections} -d{args.duration}s, "
              f"{args.repeat} repetitions, {os.cpu_count()} cores, load {loadavg():.1f}; "
              f"bodies a={len(specs['a'][0])} B, b={len(specs['b'][0])} B, "
              f"c={len(specs['c'][0])} B"
              + (f"; sink limited to {args.sink_rate} req/s" if args.sink_rate else ""), flush=True)
        for name in args.workloads:
            results[name] = run_workload(name, specs, args, work, nginx, cp)
    finally:
        if cp:
            cp.stop()
        if nginx:
            nginx.stop()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    summarise(results, args.repeat)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
