"""The write-ahead log's filesystem fills up: requests that cannot be stored
are answered 503, never "ok"; nothing acknowledged is lost (also across a
crash afterwards); the agent serves normally once space returns."""

import os
import subprocess
import tempfile
import time
import unittest

from .load import Load
from .rig import BULK_PATH, HTTP_PATH, Rig, pick, record_figures

UNAVAILABLE = b'{"error": "Service Unavailable"}'
OK = b'{"status": "ok"}'
SIZE_MIB = 64


def try_mount_tmpfs(path, size_mib):
    """Mounts a size-limited tmpfs at path; the reason when that is impossible."""
    try:
        result = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % size_mib, "tmpfs", path],
            capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return None if result.returncode == 0 else (result.stderr.strip() or "mount failed")


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill(path, leave_bytes):
    """Writes a file that leaves about leave_bytes free on path's filesystem."""
    filler = os.path.join(path, "filler")
    with open(filler, "ab") as f:
        chunk = b"\0" * (1 << 20)
        while free_bytes(path) > leave_bytes + len(chunk):
            f.write(chunk)
            f.flush()
        rest = free_bytes(path) - leave_bytes
        if rest > 0:
            f.write(b"\0" * rest)
    return filler


class FullDiskTest(unittest.TestCase):
    def run_scenario(self, leave_bytes):
        self.mountpoint = tempfile.mkdtemp(prefix="velkor-rel-disk-")
        self.addCleanup(os.rmdir, self.mountpoint)
        reason = try_mount_tmpfs(self.mountpoint, SIZE_MIB)
        if reason:
            self.skipTest("cannot mount a small tmpfs here (%s)" % reason)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mountpoint], capture_output=True)
        rig = Rig(dlq_dir=os.path.join(self.mountpoint, "dlq"))
        self.addCleanup(rig.close)
        rig.start_agent()
        for peer in (rig.http, rig.bulk):
            peer.set_mode("fail")  # everything stays in the log
        load = Load(lambda: rig.port, [HTTP_PATH, BULK_PATH], threads=2, rate=0,
                    max_requests=10**6, body_size=8000)
        # Some acknowledged payloads first (about 8 MiB), then a filler file.
        load.max_requests = 1000
        load.run_for(60)
        load.max_requests = 10**6
        acked_before_full = len(load.acked)
        fill(self.mountpoint, leave_bytes)
        load.run_for(pick(6, 30))
        full = load.summary()
        answers_while_full = dict(load.answers)
        self.assertIn((503, UNAVAILABLE), answers_while_full, full)
        self.assertEqual(set(s for s, _ in answers_while_full), {200, 503}, full)
        for (status, body) in answers_while_full:
            self.assertIn((status, body), ((200, OK), (503, UNAVAILABLE)))

        # Space returns: the agent must store again without a restart.
        os.unlink(os.path.join(self.mountpoint, "filler"))
        recovered = None
        start = time.monotonic()
        while time.monotonic() - start < 30:
            status, _, body = rig.agent.request("POST", HTTP_PATH, body=b'{"id":"probe"}')
            if (status, body) == (200, OK):
                recovered = time.monotonic() - start
                break
            time.sleep(0.5)
        self.assertIsNotNone(recovered, "writes still fail after space returned: %s"
                             % rig.agent.lines()[-5:])
        # A bounded batch more (a few MiB): the disk must not fill up again.
        load.max_requests = load.sent() + 300
        load.run_for(30)

        # A crash now must not lose what was acknowledged around the full disk.
        rig.kill_agent()
        for peer in (rig.http, rig.bulk):
            peer.set_mode("ok")
        rig.start_agent()
        drained = rig.wait_delivered(load.acked_ids(HTTP_PATH), load.acked_ids(BULK_PATH),
                                     timeout=pick(90, 180))
        figures = rig.delivery_figures(load)
        figures.update(filesystem_mib=SIZE_MIB, left_kib=leave_bytes // 1024,
                       store_reopened=any("keep failing; reopening it" in l
                                          for l in rig.all_logs()), acknowledged_before_full=acked_before_full,
                       answers_while_full=full["answers"],
                       seconds_to_store_again=round(recovered, 1),
                       drain_after_restart_s=None if drained is None else round(drained, 1),
                       load=load.summary())
        record_figures("full_disk_leaving_%d_kib" % (leave_bytes // 1024), figures)
        rig.save_logs("full_disk_leaving_%d_kib" % (leave_bytes // 1024))
        self.assertEqual(figures["total"]["lost"], 0, figures)
        status, _, body = rig.agent.request("POST", HTTP_PATH, body=b'{"id":"after"}')
        self.assertEqual((status, body), (200, OK))
        self.assertEqual(rig.stop_agent(), 0)

    def test_disk_full_is_503_and_nothing_acknowledged_is_lost(self):
        # 4.5 MiB left: LevelDB's log usually still takes writes until its 4 MiB
        # memtable is full, and the compaction that follows is what fails, which
        # leaves LevelDB refusing every write until the store is reopened.
        # 256 KiB left: appending to the log fails.
        for leave_bytes in pick([9 << 19], [9 << 19, 256 << 10]):
            with self.subTest(leave_kib=leave_bytes // 1024):
                self.run_scenario(leave_bytes)


if __name__ == "__main__":
    unittest.main()
