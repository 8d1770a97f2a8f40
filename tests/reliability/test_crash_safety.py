"""SIGKILL at random moments under load: nothing acknowledged is lost."""

import random
import time
import unittest

from .load import Load
from .rig import BULK_PATH, HTTP_PATH, Rig, pick, record_figures

ROUNDS = 10


class CrashSafetyTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.close)

    def test_acknowledged_payloads_survive_sigkill(self):
        rig = self.rig
        rng = random.Random()
        # Slow destinations keep deliveries in flight, so kills land mid-POST
        # and mid-upload too.
        rig.http.latency = (0.0, 0.3)
        rig.bulk.latency = (0.0, 0.5)
        rig.start_agent()
        load = Load(lambda: rig.port, [HTTP_PATH, BULK_PATH], threads=4,
                    rate=pick(40, 150), max_requests=pick(20000, 400000)).start()
        self.addCleanup(load.stop)
        for _ in range(ROUNDS):
            # Kill anywhere in the life of a run: mid-write, mid-delivery,
            # mid-sweep, right after start-up.
            time.sleep(rng.uniform(*pick((0.3, 2.0), (2.0, 20.0))))
            rig.kill_agent()
            rig.start_agent(wait_routes=False)
        time.sleep(pick(2, 10))  # load goes on against the last agent for a while
        load.stop()
        # Entries left by the last crash wait for the HTTP sweeper's first pass
        # (20 s after start) or the next batch sweep (every 5 s).
        acked_http, acked_bulk = load.acked_ids(HTTP_PATH), load.acked_ids(BULK_PATH)
        drain = rig.wait_delivered(acked_http, acked_bulk, timeout=pick(90, 180))
        figures = rig.delivery_figures(load)
        figures.update(rounds=ROUNDS, starts=rig.starts, load=load.summary(),
                       drain_after_load_s=None if drain is None else round(drain, 1),
                       peak_rss_kib=rig.peak_hwm_kib)
        record_figures("crash_safety", figures)
        rig.save_logs("crash_safety")
        self.assertGreater(figures["total"]["acknowledged"], 0, load.summary())
        self.assertGreater(len(acked_bulk), 0)
        self.assertEqual(figures["total"]["lost"], 0, figures)
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
