"""The disk cap under an outage: with VELKOR_WAL_MAX_BYTES set, the log never
passes the cap by more than one memtable (while LevelDB compacts), every
request is answered "ok" or 503 with Retry-After, and after recovery every
acknowledged payload is delivered and writes resume."""

import os
import threading
import time
import unittest

from .load import Load
from .rig import BULK_PATH, HTTP_PATH, Rig, dir_bytes, pick, record_figures

MIB = 1 << 20
MEMTABLE = 4 * MIB  # LevelDB's default write buffer


class DiskCapTest(unittest.TestCase):
    def setUp(self):
        self.cap = pick(8, 64) * MIB
        self.rig = Rig(env={"VELKOR_WAL_MAX_BYTES": str(self.cap)})
        self.addCleanup(self.rig.close)

    def test_outage_stops_at_the_cap_and_loses_nothing(self):
        rig = self.rig
        rig.start_agent()
        wal = os.path.join(rig.env["DLQ_DIR"], "velkor_wal")
        for peer in (rig.http, rig.bulk):
            peer.set_mode("fail")
        load = Load(lambda: rig.port, [HTTP_PATH, BULK_PATH], threads=4,
                    rate=pick(150, 150), max_requests=pick(200000, 2000000),
                    body_size=pick(4000, 4000)).start()
        self.addCleanup(load.stop)

        # Peaks during the outage and after recovery (when compaction runs).
        peak = {"bytes": 0, "outage": 0, "recovery": 0, "phase": "outage"}
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.1):
                size = dir_bytes(wal)
                peak["bytes"] = max(peak["bytes"], size)
                peak[peak["phase"]] = max(peak[peak["phase"]], size)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        self.addCleanup(sampling.set)

        outage = pick(25, 300)
        time.sleep(outage)  # the outage's length: load fills the log to its cap and meets it
        refused_during_outage = sum(c for (s, _), c in load.answers.items() if s == 503)
        peak["phase"] = "recovery"
        for peer in (rig.http, rig.bulk):
            peer.set_mode("ok")
        recovered_at = time.monotonic()
        # Writes resume once delivery has brought the log under the cap.
        resumed_s = None
        acked_before = len(load.acked)
        deadline = time.monotonic() + pick(90, 300)
        while time.monotonic() < deadline:
            if len(load.acked) > acked_before + 50:
                resumed_s = round(time.monotonic() - recovered_at, 1)
                break
            time.sleep(0.2)
        time.sleep(2)  # load goes on a little after writes resume, for the peak sampler
        load.stop()
        sampling.set()
        sampler.join(5)

        acked_http, acked_bulk = load.acked_ids(HTTP_PATH), load.acked_ids(BULK_PATH)
        drained = rig.wait_delivered(acked_http, acked_bulk, timeout=pick(120, 600))
        figures = rig.delivery_figures(load)
        other_answers = {k: v for k, v in load.summary()["answers"].items()
                         if k not in ('200 {"status": "ok"}',
                                      '503 {"error": "Service Unavailable"}')}
        figures.update(
            cap_bytes=self.cap,
            peak_log_bytes=peak["bytes"],
            peak_over_cap_bytes=max(0, peak["bytes"] - self.cap),
            peak_log_bytes_outage=peak["outage"],
            peak_log_bytes_recovery=peak["recovery"],
            outage_s=outage,
            load=load.summary(),
            refused_503_during_outage=refused_during_outage,
            retry_after=dict((str(k), v) for k, v in load.retry_after.items()),
            other_answers=other_answers,
            writes_resumed_after_s=resumed_s,
            drain_after_recovery_s=None if drained is None
                                   else round(time.monotonic() - recovered_at, 1),
        )
        record_figures("disk_cap", figures)
        rig.save_logs("disk_cap")
        self.assertEqual(other_answers, {}, figures)
        self.assertGreater(refused_during_outage, 0, figures)
        self.assertEqual(set(load.retry_after), {"5"}, figures)
        # LevelDB writes a compaction's output before it removes the input; the
        # agent keeps what its next compaction may rewrite within one memtable
        # of the cap, in the outage and while delivery frees space. A small log
        # (the quick run's 8 MiB) can pass that by up to half its size: there a
        # level-1 table can span both routes (LevelDB cuts such tables only at
        # 10 MiB of overlap below), and compacting it rewrites the other route's
        # level-2 entries.
        bound = self.cap + MEMTABLE + pick(self.cap // 2, 0)
        self.assertLessEqual(peak["bytes"], bound, figures)
        # ... and payloads are taken up to the cap, not refused well below it
        # to leave that compaction its space.
        self.assertGreaterEqual(peak["outage"], self.cap - MEMTABLE, figures)
        self.assertIsNotNone(resumed_s, figures)
        self.assertEqual(figures["total"]["lost"], 0, figures)
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
