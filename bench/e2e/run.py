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
  d  the same raw line, "raw-http" route without processors; sink
     http_upstream -> nginx (every line delivered as a POST of its own)

    bench/e2e/run.py [--duration 10] [--repeat 5] [--workloads abcd] [--json out.json]

Each repetition runs nginx and then the agent on the same body, so the runs
alternate (nginx, agent, nginx, agent, ...) and a change in the machine's load
hits both sides alike. Figures are medians over the repetitions; ratios compare
agent and nginx of the same repetition. The agent's CPU is its process's
utime+stime from /proc from the first timed request until every accepted entry
is at the sink (or the drain limit), per request and per record. The machine is
shared: the load average is printed too.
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

# Goals per workload. "ratio": agent req/s over nginx req/s on the same body in
# the same repetition; the array workload is judged in records/s, against nginx
# on single records for the ratio (nginx on the 29 KB array body is printed
# too). "us_per_record": agent CPU per record; "records_per_s": absolute floor;
# "p99_ms": latency ceiling at 64 connections.
GOALS = {
    "a": {"ratio": 0.4, "us_per_record": 20, "p99_ms": 5},
    "b": {"us_per_record": 3, "records_per_s": 400_000},
    "c": {"ratio": 0.5},
    "d": {"ratio": 0.5, "us_per_record": 15},
}
REFERENCE_BODY = {"a": "a", "b": "a", "c": "c", "d": "d"}
SINK_URI = {"a": "/sink/bench", "b": "/sink/bench", "d": "/sink/raw"}
RSS_LIMIT_MB = 64
# Everything accepted must be at the sink this soon after the load ends.
DRAIN_GOAL_S = 1.0
MIN_REPEAT = 5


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
        "d": (RAW_LINE.encode(), "text/plain", 1, "/logs/raw-http", "ok"),
    }


def pipelines(sink_base):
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
                "sink": {"type": "http_upstream",
                         "config": {"endpointUrl": sink_base + "/bench"}},
            },
            {
                "id": "bench-raw",
                "parser": "raw",
                "ingest_path": "/logs/raw",
                "auth_enabled": "false",
                "sink": {"type": "blackhole", "config": {}},
            },
            {
                "id": "bench-raw-http",
                "parser": "raw",
                "ingest_path": "/logs/raw-http",
                "auth_enabled": "false",
                "sink": {"type": "http_upstream", "config": {"endpointUrl": sink_base + "/raw"}},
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
    def __init__(self, work, binary, sink_base):
        self.port = free_port()
        self.key = "bench-key"
        path = os.path.join(work, "pipelines.json")
        with open(path, "w") as f:
            json.dump(pipelines(sink_base), f)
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
    def __init__(self, work, binary, cp, name, wrapper=(), extra_env=None):
        self.dir = os.path.join(work, "agent-" + name)
        os.makedirs(self.dir)
        self.port = free_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "VELKOR_AGENT_API_KEY": cp.key,
            "VELKOR_API_URL": f"http://127.0.0.1:{cp.port}",
            "VELKOR_PORT": str(self.port),
            "DLQ_DIR": os.path.join(self.dir, "dlq"),
            **(extra_env or {}),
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


# The system calls counted one by one with --syscalls (the total counts all).
SYSCALLS = ("recvfrom", "sendmsg", "sendto", "write", "writev", "read", "epoll_wait",
            "epoll_ctl", "futex", "setsockopt", "timerfd_settime", "fdatasync")


def run_workload(name, specs, args, work, nginx, cp):
    """Per repetition: nginx on the body (and on the reference body), then
    every agent variant, so nginx and the agents alternate."""
    body, content_type, records, path, expected = specs[name]
    body_path = write_body(work, name, specs[name])
    reference = REFERENCE_BODY[name]
    reference_path = write_body(work, reference, specs[reference])
    reps = {label: [] for label, _, _ in args.variants}
    for rep in range(args.repeat):
        load_before = loadavg()
        nginx_url = f"http://127.0.0.1:{nginx.port}/ceiling"
        ceiling = run_wrk(nginx_url, body_path, content_type, args)
        if reference != name:
            ceiling_ref = run_wrk(nginx_url, reference_path, specs[reference][1], args)
        else:
            ceiling_ref = ceiling
        for variant in args.variants:
            reps[variant[0]].append(
                run_agent(name, rep, variant, specs, body_path, args, work, nginx, cp,
                          load_before, ceiling, ceiling_ref))
    return reps


def run_agent(name, rep, variant, specs, body_path, args, work, nginx, cp, load_before,
              ceiling, ceiling_ref):
    body, content_type, records, path, expected = specs[name]
    reference = REFERENCE_BODY[name]
    label, binary, extra_env = variant
    wrapper = ()
    if args.profile == "callgrind":
        out = os.path.join(args.profile_dir, f"callgrind.out.{label}.{name}{rep}")
        # Collected from the first timed request on: start-up (pattern
        # compiles, the first routing table) is left out.
        wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                   "--separate-threads=no", "--dump-instr=no", "--instr-atstart=no")
    agent = Agent(work, binary, cp, f"{label}-{name}{rep}", wrapper, extra_env)
    sink_uri = SINK_URI.get(name)
    try:
        sink_start = nginx.sink_count(sink_uri) if sink_uri else 0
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
        if args.profile == "callgrind":
            subprocess.run(["callgrind_control", "-i", "on", str(agent.proc.pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if args.profile == "perf":
            recorder = subprocess.Popen(
                ["perf", "record", "-e", "cpu-clock", "-F", "999", "-g", "-o",
                 os.path.join(args.profile_dir, f"perf.data.{label}.{name}{rep}"),
                 "-p", str(agent.proc.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counter = None
        if args.syscalls:
            # System calls made by the agent during the load (a kernel
            # counter: exact, and indifferent to what else the machine runs).
            syscalls_file = os.path.join(work, f"syscalls.{label}.{name}{rep}")
            events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{c}" for c in SYSCALLS]
            counter = subprocess.Popen(
                ["perf", "stat", "-x", ",", "-e", ",".join(events), "-o", syscalls_file,
                 "-p", str(agent.proc.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = run_wrk(agent.url(path), body_path, content_type, args)
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(60)
        syscalls = None
        syscall_mix = {}
        if counter:
            counter.send_signal(signal.SIGINT)
            counter.wait(60)
            counts = read_perf_counts(syscalls_file)
            syscalls = counts.pop("raw_syscalls:sys_enter", None)
            syscall_mix = {k.replace("syscalls:sys_enter_", ""):
                           round(v / max(1, result["requests"]), 2)
                           for k, v in counts.items() if v}
        run_cpu_s = (cpu_ticks(agent.proc.pid) - ticks_before) / CLK_TCK
        switches = context_switches(agent.proc.pid) - switches_before
        busiest = busiest_threads(threads_before, thread_ticks(agent.proc.pid), args.duration)
        accepted = warmup_ok + result["requests"] - result["non2xx"]
        delivered_end = nginx.sink_count(sink_uri) - sink_start if sink_uri else None
        drain_s = None
        delivered_after = delivered_end
        if sink_uri:
            started = time.monotonic()
            while time.monotonic() - started < args.drain:
                delivered_after = nginx.sink_count(sink_uri) - sink_start
                if delivered_after >= accepted:
                    drain_s = time.monotonic() - started
                    break
                time.sleep(0.05)
        # The work an accepted request causes ends when its entry is at
        # the sink: the CPU spent delivering the backlog after the load
        # counts too (an idle agent spends next to nothing meanwhile).
        cpu_s = (cpu_ticks(agent.proc.pid) - ticks_before) / CLK_TCK
        hwm_kb = status_kb(agent.proc.pid, "VmHWM")
        rss_kb = status_kb(agent.proc.pid, "VmRSS")
        threads = status_kb(agent.proc.pid, "Threads")
    finally:
        agent.stop()
    requests = max(1, result["requests"])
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
        "cpu_cores": run_cpu_s / args.duration,
        "cpu_us_per_request": cpu_s * 1e6 / requests,
        "cpu_us_per_record": cpu_s * 1e6 / requests / records,
        "switches_per_request": switches / requests,
        "syscalls_per_request": syscalls / requests if syscalls is not None else 0.0,
        "busiest_threads_cores": busiest,
        "peak_rss_mb": hwm_kb / 1024,
        "rss_end_mb": rss_kb / 1024,
        "threads": threads,
        "accepted": accepted,
        "delivered_end": delivered_end,
        "delivered_after_drain": delivered_after,
        "drain_s": drain_s,
    }
    metric = rep_result["records_per_s"] if name == "b" else result["rps"]
    rep_result["ratio"] = metric / ceiling_ref["rps"] if ceiling_ref["rps"] else 0
    print(f"  {name}#{rep + 1} {label}: load {load_before:.1f}  nginx {ceiling['rps']:.0f} req/s"
          + (f" ({ceiling_ref['rps']:.0f} on {reference})" if reference != name else "")
          + "  "
          f"agent {result['rps']:.0f} req/s ({rep_result['records_per_s']:.0f} rec/s)  "
          f"ratio {rep_result['ratio']:.2f}  p50/p99 {result['p50']:.2f}/{result['p99']:.2f} ms"
          f"  cpu {rep_result['cpu_cores']:.2f} "
          f"({rep_result['cpu_us_per_request']:.1f} us/req, "
          f"{rep_result['cpu_us_per_record']:.2f} us/rec, "
          f"{rep_result['switches_per_request']:.2f} cs/req, "
          + (f"{rep_result['syscalls_per_request']:.2f} syscalls/req {syscall_mix}, "
             if args.syscalls else "")
          + f"busiest threads {busiest})  "
          f"rss {rep_result['peak_rss_mb']:.1f} MB  "
          + (f"delivered {delivered_end}/{accepted} at end, {delivered_after} after drain"
             + (f" ({drain_s:.2f} s)" if drain_s is not None else " (not drained)")
             if sink_uri else "blackhole"), flush=True)
    return rep_result


def read_perf_counts(path):
    """Event name to count from a `perf stat -x ,` output file."""
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    counts[fields[2]] = int(fields[0])
    except OSError:
        pass
    return counts


def verdicts(name, m, drains):
    """Each goal of the workload as 'figure<=goal ok|MISS'."""
    goals = dict(GOALS[name])
    out = []

    def check(label, value, goal, at_least):
        good = value >= goal if at_least else value <= goal
        out.append(f"{label} {value:.3g}{'>=' if at_least else '<='}{goal:g} "
                   f"{'ok' if good else 'MISS'}")

    if "ratio" in goals:
        check("ratio", m["ratio"], goals["ratio"], True)
    if "records_per_s" in goals:
        check("rec/s", m["records_per_s"], goals["records_per_s"], True)
    if "us_per_record" in goals:
        check("us/rec", m["cpu_us_per_record"], goals["us_per_record"], False)
    if "p99_ms" in goals:
        check("p99", m["p99_ms"], goals["p99_ms"], False)
    check("rss", m["peak_rss_mb"], RSS_LIMIT_MB, False)
    if SINK_URI.get(name):
        worst = max((d if d is not None else float("inf")) for d in drains)
        check("drain s", worst, DRAIN_GOAL_S, False)
    return out


def medians(reps):
    return {k: median([r[k] for r in reps]) for k in reps[0]
            if k not in ("drain_s", "busiest_threads_cores")}


def summarise(results, repeat, variants):
    for label, _, env in variants:
        print()
        print(f"{label}" + (f" ({' '.join(f'{k}={v}' for k, v in env.items())})" if env else "")
              + f": medians over {repeat} repetitions; nginx in the same repetition")
        summarise_variant({name: reps[label] for name, reps in results.items()})
    if len(variants) > 1:
        base = variants[0][0]
        print()
        print(f"Same-repetition ratios against {base} (medians):")
        for label, _, _ in variants[1:]:
            for name, reps in results.items():
                figures = []
                keys = ["rps", "cpu_us_per_request", "p99_ms", "peak_rss_mb"]
                if reps[base][0].get("syscalls_per_request"):
                    keys.append("syscalls_per_request")
                for key in keys:
                    ratios = [b[key] / a[key] for a, b in zip(reps[base], reps[label])
                              if a[key] and b[key] is not None]
                    figures.append(f"{key} {median(ratios):.2f}" if ratios else f"{key} -")
                print(f"  {label} {name}: {', '.join(figures)}")
    print()
    print("nginx, agent: req/s; ratio: agent req/s (a, c, d) or records/s (b) over nginx req/s on "
          "single records (a, b) or the raw line (c, d);")
    print("cpu: agent cores busy during the load; us/req, us/rec: agent CPU (utime+stime, /proc) "
          "from the load's start until everything accepted was at the sink, per request and per "
          "record; cs/req: context switches per request;")
    print(f"rss: peak (VmHWM), limit {RSS_LIMIT_MB} MB; delivery: sink entries over accepted "
          f"requests (wrk leaves up to 64 uncounted in flight), goal: all within "
          f"{DRAIN_GOAL_S:g} s of the end")
    if "b" in results:
        first = next(iter(results["b"].values()))
        print(f"b: nginx answers {median([r['nginx_rps'] for r in first]):.0f} req/s "
              "on the 29 KB array body itself")


def summarise_variant(results):
    print(f"{'wl':<3}{'nginx':>8}{'agent':>8}{'records/s':>10}{'ratio':>6}"
          f"{'p50 ms':>7}{'p99 ms':>7}{'cpu':>5}{'us/req':>8}{'us/rec':>7}{'cs/req':>7}"
          f"{'rss MB':>7}  delivery")
    for name, reps in results.items():
        m = medians(reps)
        drains = [r["drain_s"] for r in reps]
        if reps[0]["delivered_end"] is None:
            delivery = "n/a (blackhole)"
        else:
            at_end = m["delivered_end"] / m["accepted"] * 100
            drained = "/".join("-" if d is None else f"{d:.2f}" for d in drains)
            delivery = (f"{at_end:.0f}% at end, " +
                        (f"drained in {drained} s" if None not in drains
                         else f"NOT drained ({drained})"))
        print(f"{name:<3}{m['nginx_reference_rps']:>8.0f}{m['rps']:>8.0f}"
              f"{m['records_per_s']:>10.0f}{m['ratio']:>6.2f}"
              f"{m['p50_ms']:>7.2f}{m['p99_ms']:>7.2f}{m['cpu_cores']:>5.2f}"
              f"{m['cpu_us_per_request']:>8.1f}{m['cpu_us_per_record']:>7.2f}"
              f"{m['switches_per_request']:>7.2f}{m['peak_rss_mb']:>7.1f}  {delivery}")
        print(f"   goals: {'; '.join(verdicts(name, m, drains))}")
        print(f"   busiest threads (cores), last repetition: "
              f"{' '.join(reps[-1]['busiest_threads_cores'])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/release/velkor-agent"))
    parser.add_argument("--control-plane",
                        default=os.path.join(ROOT, "build/release/velkor-control-plane"))
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--repeat", type=int, default=MIN_REPEAT,
                        help=f"repetitions (medians need at least {MIN_REPEAT}; fewer only for "
                             "profiling or a quick look)")
    parser.add_argument("--workloads", default="abcd")
    parser.add_argument("--agent-env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment of the agent (e.g. LD_PRELOAD=...)")
    parser.add_argument("--compare-agent", metavar="BIN",
                        help="a second agent run right after the first in every repetition; "
                             "same-repetition ratios against the first are printed")
    parser.add_argument("--compare-env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment of the second agent")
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
    parser.add_argument("--syscalls", action="store_true",
                        help="count the agent's system calls per request during the load "
                             "(perf stat, tracepoint raw_syscalls:sys_enter)")
    args = parser.parse_args()
    if args.duration <= 0 or args.duration > 60:
        raise SystemExit("--duration must be 1..60 seconds")
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit(f"needs {tool} (scripts/install-deps)")
    if args.repeat < MIN_REPEAT:
        print(f"note: {args.repeat} repetitions; the figures want at least {MIN_REPEAT}",
              flush=True)
    if set(args.workloads) - set(GOALS):
        raise SystemExit(f"--workloads takes letters of {''.join(GOALS)}")

    def env_of(pairs):
        return dict(p.split("=", 1) for p in pairs)

    args.agent = os.path.abspath(args.agent)
    args.variants = [("agent", args.agent, env_of(args.agent_env))]
    if args.compare_agent or args.compare_env:
        args.variants.append(("agent-b", os.path.abspath(args.compare_agent or args.agent),
                              env_of(args.compare_env)))
    args.control_plane = os.path.abspath(args.control_plane)
    args.profile_dir = os.path.abspath(args.profile_dir)
    for binary in [v[1] for v in args.variants] + [args.control_plane]:
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"missing {binary} (make bench-e2e builds it)")

    work = tempfile.mkdtemp(prefix="velkor-e2e.")
    nginx = cp = None
    results = {}
    try:
        nginx = Nginx(work, args.sink_rate)
        cp = ControlPlane(work, args.control_plane, f"http://127.0.0.1:{nginx.port}/sink")
        specs = bodies()
        print(f"e2e: wrk -t{args.threads} -c{args.connections} -d{args.duration}s, "
              f"{args.repeat} repetitions, {os.cpu_count()} cores, load {loadavg():.1f}; "
              f"bodies a={len(specs['a'][0])} B, b={len(specs['b'][0])} B, "
              f"c=d={len(specs['c'][0])} B"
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
    summarise(results, args.repeat, args.variants)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
