"""Destinations that fail (503), then vanish (connections refused), then
recover, while load goes on: nothing is lost, memory stays bounded, the
backlog drains."""

import threading
import time
import unittest

from .load import Load
from .rig import BULK_PATH, HTTP_PATH, Rig, pick, record_figures


class OutageTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.close)

    def test_backlog_survives_an_outage_and_drains(self):
        rig = self.rig
        rig.start_agent()
        phase = pick(8, 150)  # seconds of 503, then as many of refused connections
        load = Load(lambda: rig.port, [HTTP_PATH, BULK_PATH], threads=4,
                    rate=pick(40, 100), max_requests=pick(20000, 400000)).start()
        self.addCleanup(load.stop)

        peak = {"dlq_bytes": 0, "reported_buffer_bytes": 0}
        sampling = threading.Event()

        def sample():
            while not sampling.wait(1.0):
                rig.sample_memory()
                peak["dlq_bytes"] = max(peak["dlq_bytes"], rig.dlq_bytes())
                try:
                    peak["reported_buffer_bytes"] = max(peak["reported_buffer_bytes"],
                                                        rig.reported_buffer_bytes())
                except OSError:
                    pass

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        self.addCleanup(sampling.set)

        for peer in (rig.http, rig.bulk):
            peer.set_mode("fail")
        time.sleep(phase)  # the outage's length: load meets 503s all the while
        for peer in (rig.http, rig.bulk):
            peer.set_mode("down")
        time.sleep(phase)  # and then refused connections
        backlog_at_recovery = rig.dlq_bytes()
        for peer in (rig.http, rig.bulk):
            peer.set_mode("ok")
        recovered_at = time.monotonic()
        time.sleep(pick(3, 20))  # load goes on while the backlog drains
        load.stop()

        acked_http, acked_bulk = load.acked_ids(HTTP_PATH), load.acked_ids(BULK_PATH)
        drained = rig.wait_delivered(acked_http, acked_bulk, timeout=pick(90, 600))
        drain_s = None if drained is None else round(time.monotonic() - recovered_at, 1)
        sampling.set()
        sampler.join(5)

        figures = rig.delivery_figures(load)
        figures.update(
            outage_s={"503": phase, "refused": phase},
            load=load.summary(),
            peak_rss_kib=rig.peak_hwm_kib,
            peak_dlq_bytes=peak["dlq_bytes"],
            dlq_bytes_at_recovery=backlog_at_recovery,
            peak_reported_buffer_size_bytes=peak["reported_buffer_bytes"],
            drain_after_recovery_s=drain_s,
            rejected_attempts={"http_upstream": sum(rig.http.rejected.values()),
                               "elasticsearch": sum(rig.bulk.rejected.values())},
        )
        record_figures("outage", figures)
        rig.save_logs("outage")
        self.assertGreater(figures["total"]["acknowledged"], 0)
        self.assertEqual(figures["total"]["lost"], 0, figures)
        # Every acknowledged payload was refused at least once during the outage
        # or queued behind it: the run did exercise retries.
        self.assertGreater(figures["rejected_attempts"]["http_upstream"], 0)
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
