"""A destination refuses (400) every entry for a while: each refused entry is
kept in the dead-letter store; once the destination is mended, a replay into
the running agent delivers every one of them."""

import os
import subprocess
import time
import unittest

from tests.integration.harness import BIN_DIR

from .load import Load
from .rig import HTTP_PATH, Rig, pick, record_figures


def dead_letter(rig, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "DLQ_DIR": rig.env["DLQ_DIR"],
           "VELKOR_DEAD_LETTER_DIR": rig.env["VELKOR_DEAD_LETTER_DIR"]}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return subprocess.run([os.path.join(BIN_DIR, "velkor-agent"), "dead-letter", *args],
                          env=env, capture_output=True, text=True, timeout=120)


def listed_entries(output, route):
    for line in output.splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[0] == route:
            return int(fields[2])
    return 0


class DeadLetterTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.rig.env["VELKOR_DEAD_LETTER_DIR"] = os.path.join(self.rig.workdir, "dead-letters")
        self.addCleanup(self.rig.close)

    def test_refused_entries_are_kept_and_replayed(self):
        rig = self.rig
        count = pick(1000, 1000)
        rig.start_agent()
        rig.http.set_mode("reject")
        load = Load(lambda: rig.port, [HTTP_PATH], threads=4, rate=0, max_requests=count)
        load.run_for(120)
        acked = load.acked_ids(HTTP_PATH)
        self.assertEqual(len(acked), count, load.summary())

        deadline = time.monotonic() + 60
        kept = 0
        while time.monotonic() < deadline:
            listing = dead_letter(rig, "list")
            kept = listed_entries(listing.stdout, "rel-http")
            if kept >= count:
                break
            time.sleep(0.5)

        rig.http.set_mode("ok")
        started = time.monotonic()
        replay = dead_letter(rig, "replay", "--route", "rel-http")
        self.assertEqual(replay.returncode, 0, replay.stderr)
        drained = rig.wait_delivered(acked, set(), timeout=pick(60, 120))
        figures = {
            "acknowledged": len(acked),
            "refused_attempts": sum(rig.http.rejected.values()),
            "dead_lettered": kept,
            "replay_output": replay.stdout.strip(),
            "delivered_after_replay": len(acked & rig.http.delivered_ids().keys()),
            "replay_to_delivered_s": None if drained is None
                                     else round(time.monotonic() - started, 1),
            "left_in_store": listed_entries(dead_letter(rig, "list").stdout, "rel-http"),
        }
        record_figures("dead_letters", figures)
        rig.save_logs("dead_letters")
        self.assertEqual(kept, count, figures)
        self.assertEqual(figures["delivered_after_replay"], count, figures)
        self.assertEqual(figures["left_in_store"], 0, figures)
        self.assertEqual(rig.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
