"""A retry storm that does not happen: an HTTP destination in an outage with a
large backlog gets a probe per retry pass, not its whole backlog, and once it
recovers the backlog drains at once and nothing is lost."""

import http.client
import time
import unittest

from tests.integration.harness import free_port

from .load import Load
from .rig import HTTP_PATH, Rig, pick, record_figures

SWEEP_S = 15  # the retry sweeper's period


class StormTest(unittest.TestCase):
    def setUp(self):
        self.metrics_port = free_port()
        self.rig = Rig(env={"VELKOR_METRICS_ADDR": "127.0.0.1:%d" % self.metrics_port})
        self.addCleanup(self.rig.close)

    def delivery_idle(self):
        """No entry queued for delivery or being sent, by the agent's own gauges."""
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=5)
        try:
            conn.request("GET", "/metrics")
            page = conn.getresponse().read().decode()
        except OSError:
            return False
        finally:
            conn.close()
        gauges = dict(line.split(" ", 1) for line in page.splitlines()
                      if line.startswith(("velkor_delivery_queue_depth ",
                                          "velkor_delivery_in_flight ")))
        return (len(gauges) == 2 and float(gauges["velkor_delivery_queue_depth"]) == 0
                and float(gauges["velkor_delivery_in_flight"]) == 0)

    def test_outage_with_a_backlog_gets_probes_then_drains(self):
        rig = self.rig
        rig.start_agent()
        rig.http.set_mode("fail")
        entries = pick(5000, 100000)
        started = time.monotonic()
        load = Load(lambda: rig.port, [HTTP_PATH], threads=4, rate=0, max_requests=entries,
                    body_size=340)
        load.run_for(pick(120, 600))
        filled_s = round(time.monotonic() - started, 1)
        acked = load.acked_ids(HTTP_PATH)

        # Count what reaches the failing endpoint over whole retry passes, once
        # the writes (and the attempts they start) are over.
        deadline = time.monotonic() + 60
        while not self.delivery_idle():
            self.assertLess(time.monotonic(), deadline, "write-time attempts never ended")
            time.sleep(0.1)
        sweeps = pick(2, 18)
        window_start = time.monotonic()
        time.sleep(sweeps * SWEEP_S)  # the window: whole passes, each allowed about one probe
        window_end = time.monotonic()
        with rig.http._lock:
            in_window = sum(1 for t in rig.http.request_times if window_start <= t < window_end)
        outage_s = round(time.monotonic() - started, 1)

        rig.http.set_mode("ok")
        recovered_at = time.monotonic()
        drained = rig.wait_delivered(acked, set(), timeout=pick(120, 600))
        drain_s = None if drained is None else round(time.monotonic() - recovered_at, 1)
        backlog_bytes = rig.http.decoded_bytes
        # Split the drain at the first answer after the recovery (the probe that
        # finds the endpoint back): before it the agent waits for its next
        # probe, after it the backlog goes out at the pace delivery sustains.
        with rig.http._lock:
            after = [t for t in rig.http.request_times if t >= recovered_at]
        first_s = round(after[0] - recovered_at, 2) if after else None
        flow_s = round(after[-1] - after[0], 2) if len(after) > 1 else None

        figures = rig.delivery_figures(load)
        figures.update(
            entries=entries,
            fill_s=filled_s,
            outage_s=outage_s,
            sweeps_observed=sweeps,
            requests_during_outage_window=in_window,
            requests_per_sweep=round(in_window / sweeps, 2),
            drain_after_recovery_s=drain_s,
            first_answer_after_recovery_s=first_s,
            backlog_flow_s=flow_s,
            backlog_entries_per_s=round(len(after) / flow_s) if flow_s else None,
            peer_bytes_received=backlog_bytes,
        )
        record_figures("storm", figures)
        rig.save_logs("storm")
        self.assertEqual(figures["total"]["lost"], 0, figures)
        # Generous in the quick run (a probe can land on either side of a pass).
        self.assertLessEqual(figures["requests_per_sweep"], pick(3, 2), figures)
        self.assertIsNotNone(drain_s, figures)
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
