"""Damaged local state never stops the agent from starting: a truncated or
garbage routing cache, a "config" directory that is missing or cannot be used,
and a damaged write-ahead-log store."""

import fcntl
import os
import shutil
import unittest

from tests.integration.harness import Agent, closed_url

from .rig import HTTP_PATH, Rig

OK = b'{"status": "ok"}'
NOT_FOUND = b'{"error": "Not Found"}'


class DamagedStateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One good run leaves a cache, an agent id and a store behind.
        cls.rig = Rig()
        cls.rig.start_agent()
        status, _, body = cls.rig.agent.request("POST", HTTP_PATH, body=b'{"id":"warm-up"}')
        assert (status, body) == (200, OK), (status, body)
        assert cls.rig.stop_agent() == 0
        cls.config_dir = os.path.join(cls.rig.workdir, "config")
        with open(os.path.join(cls.config_dir, "local_cache.enc"), "rb") as f:
            cls.good_cache = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        # Every case starts from the good state, offline unless it says otherwise.
        shutil.rmtree(self.config_dir, ignore_errors=True)
        if os.path.lexists(self.config_dir):
            os.unlink(self.config_dir)
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "local_cache.enc"), "wb") as f:
            f.write(self.good_cache)
        self.rig.env["VELKOR_API_URL"] = closed_url()

    def tearDown(self):
        self.rig.stop_agent()
        self.rig.agent = None

    def start(self):
        agent = self.rig.start_agent(wait_routes=False)
        self.assertIsNotNone(agent.wait_for_line("[Heartbeat] Network request failed", 15))
        return agent

    def write_cache(self, data):
        with open(os.path.join(self.config_dir, "local_cache.enc"), "wb") as f:
            f.write(data)

    def test_good_cache_routes_offline(self):
        agent = self.start()
        self.assertIsNotNone(agent.wait_for_line("Offline mode active", 10))
        status, _, body = agent.request("POST", HTTP_PATH, body=b'{"id":"offline"}')
        self.assertEqual((status, body), (200, OK))

    def test_unusable_cache_files_leave_the_agent_serving_without_a_table(self):
        cases = {
            "empty": b"",
            "shorter than a nonce": self.good_cache[:5],
            "truncated": self.good_cache[:len(self.good_cache) // 2],
            "garbage": os.urandom(len(self.good_cache)),
            "one byte flipped": self.good_cache[:-1] + bytes([self.good_cache[-1] ^ 1]),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.write_cache(data)
                agent = self.start()
                line = agent.wait_for_line("[Heartbeat] Failed to load local cache", 10)
                self.assertIsNotNone(line, agent.lines())
                status, _, body = agent.request("GET", "/health")
                self.assertEqual((status, body), (200, OK))
                status, _, body = agent.request("POST", HTTP_PATH, body=b"{}")
                self.assertEqual((status, body), (404, NOT_FOUND))
                self.tearDown()

    def test_cache_path_that_is_a_directory(self):
        os.unlink(os.path.join(self.config_dir, "local_cache.enc"))
        os.mkdir(os.path.join(self.config_dir, "local_cache.enc"))
        agent = self.start()
        self.assertIsNotNone(agent.wait_for_line("[Heartbeat] Failed to load local cache", 10))
        self.assertEqual(agent.request("GET", "/health")[0], 200)

    def test_unusable_config_directory(self):
        def config_is_a_file():
            shutil.rmtree(self.config_dir)
            with open(self.config_dir, "w") as f:
                f.write("not a directory")

        def config_is_a_dangling_link():
            shutil.rmtree(self.config_dir)
            os.symlink(os.path.join(self.rig.workdir, "nowhere", "config"), self.config_dir)

        def agent_id_is_a_directory():
            path = os.path.join(self.config_dir, "agent_id")
            if os.path.exists(path):
                os.unlink(path)
            os.mkdir(path)

        def config_missing():
            shutil.rmtree(self.config_dir)

        for damage in (config_is_a_file, config_is_a_dangling_link, agent_id_is_a_directory,
                       config_missing):
            with self.subTest(damage.__name__):
                self.setUp()
                damage()
                # Online this time: the agent must also route what the control
                # plane sends, whether or not it can keep its files.
                self.rig.env["VELKOR_API_URL"] = self.rig.cp.url
                agent = self.rig.start_agent()
                status, _, body = agent.request("POST", HTTP_PATH, body=b'{"id":"x"}')
                self.assertEqual((status, body), (200, OK), agent.lines())
                self.tearDown()


class DamagedStoreTest(unittest.TestCase):
    """The write-ahead log's store: repaired once when corrupt; a store held by
    another process still ends the agent at once."""

    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.close)
        self.store = os.path.join(self.rig.env["DLQ_DIR"], "velkor_wal")
        # Leave entries behind: the destination is down while they are written.
        self.rig.http.set_mode("down")
        self.rig.start_agent()
        for i in range(20):
            body = ('{"id":"rel-0badc0de-%d"}' % i).encode()
            self.assertEqual(self.rig.agent.request("POST", HTTP_PATH, body=body)[2], OK)
        self.assertEqual(self.rig.stop_agent(), 0)
        self.rig.http.set_mode("ok")

    def test_corrupt_store_is_repaired_and_keeps_its_entries(self):
        for damage in ("garbage", "missing"):
            with self.subTest(damage):
                current = os.path.join(self.store, "CURRENT")
                if damage == "garbage":
                    with open(current, "wb") as f:
                        f.write(b"\x00\x01not a manifest name")
                else:
                    os.unlink(current)
                agent = self.rig.start_agent()
                self.assertIsNotNone(agent.wait_for_line("[WAL] Repaired LevelDB at " + self.store))
                # Entries of the earlier run are still there and get delivered
                # (the HTTP sweeper's first pass comes 20 s after start).
                ids = {"rel-0badc0de-%d" % i for i in range(20)}
                self.assertIsNotNone(self.rig.wait_delivered(ids, set(), timeout=60),
                                     "entries lost in the repair")
                status, _, body = agent.request("POST", HTTP_PATH, body=b'{"id":"after"}')
                self.assertEqual((status, body), (200, OK))
                self.assertEqual(self.rig.stop_agent(), 0)

    def test_store_held_by_another_process_ends_the_agent_without_repair(self):
        current = os.path.join(self.store, "CURRENT")
        with open(current, "wb") as f:
            f.write(b"garbage")
        with open(os.path.join(self.store, "LOCK"), "r+b") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            agent = Agent(env=self.rig.env, workdir=self.rig.workdir, port=self.rig.port)
            self.addCleanup(agent.close)
            agent.start(wait=False)
            self.assertEqual(agent.wait_exit(20), 1)
        lines = agent.lines()
        self.assertTrue(any(l.startswith("[WAL] Failed to open LevelDB at %s: IO error: lock"
                                         % self.store) for l in lines), lines)
        self.assertFalse(any("damaged" in l or "Repair" in l for l in lines), lines)
        with open(current, "rb") as f:
            self.assertEqual(f.read(), b"garbage")  # untouched


if __name__ == "__main__":
    unittest.main()
