"""The ways operators install the agent: the Debian package (built from the
binaries under test by scripts/build-deb, checked by lintian and
systemd-analyze, unpacked with dpkg -x and run), the container image's
Dockerfile and the Kubernetes manifests (no Docker engine or cluster here:
both are read and their structure checked).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import yaml

from tests.integration.harness import BIN_DIR

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
K8S = os.path.join(ROOT, "deploy", "kubernetes")


def built_version():
    with open(os.path.join(BIN_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^VELKOR_AGENT_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


def unit_settings(text):
    """[Section] -> {key: [values]} of a systemd unit file."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key, []).append(value)
    return sections


@unittest.skipUnless(shutil.which("lintian") and shutil.which("systemd-analyze"),
                     "needs lintian and systemd (scripts/install-deps)")
class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velkor-deb-")
        out = subprocess.run([os.path.join(ROOT, "scripts", "build-deb"), BIN_DIR, cls.dir],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise RuntimeError("build-deb failed: " + out.stderr)
        cls.deb = out.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_installed_binary_reports_the_package_version(self):
        binary = os.path.join(self.root, "usr", "bin", "velkor-agent")
        proc = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=20,
                              env={"PATH": "/usr/bin:/bin",
                                   **{k: v for k, v in os.environ.items()
                                      if k.endswith("SAN_OPTIONS")}})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "velkor-agent %s\n" % built_version())
        self.assertEqual(self.field("Version"), built_version())
        self.assertTrue(os.access(os.path.join(self.root, "usr", "bin", "velkor-control-plane"),
                                  os.X_OK))
        # Library dependencies were found, and adduser for the service user.
        depends = self.field("Depends")
        for lib in ("libc6", "libcurl4", "libleveldb", "libre2", "libssl3", "adduser"):
            self.assertIn(lib, depends)

    def test_lintian_finds_no_errors(self):
        proc = subprocess.run(["lintian", "--no-tag-display-limit", self.deb],
                              capture_output=True, text=True, timeout=600)
        errors = [l for l in proc.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], proc.stdout + proc.stderr)

    def test_unit_is_hardened_and_verifies(self):
        unit_path = os.path.join(self.root, "lib", "systemd", "system", "velkor-agent.service")
        with open(unit_path) as f:
            service = unit_settings(f.read())["Service"]
        expected = {
            "User": ["velkor-agent"],
            "StateDirectory": ["velkor-agent"],
            "WorkingDirectory": ["/var/lib/velkor-agent"],
            "Environment": ["DLQ_DIR=/var/lib/velkor-agent/wal"],
            "EnvironmentFile": ["/etc/velkor-agent/env"],
            "ExecStart": ["/usr/bin/velkor-agent"],
            "Restart": ["on-failure"],
            "ProtectSystem": ["strict"],
            "NoNewPrivileges": ["yes"],
        }
        for key, values in expected.items():
            self.assertEqual(service.get(key), values, key)
        self.assertGreaterEqual(int(service["LimitNOFILE"][0]), 65536)
        # setrlimit (raising the descriptor limit at start) must stay allowed.
        self.assertNotIn("@resources", " ".join(service.get("SystemCallFilter", [])))
        # The API key file is a conffile readable by root only.
        env_file = os.path.join(self.root, "etc", "velkor-agent", "env")
        self.assertEqual(os.stat(env_file).st_mode & 0o777, 0o600)
        conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True,
                                   check=True).stdout
        self.assertIn(b"conffiles", conffiles)

        # Verified inside the unpacked root (where ExecStart must exist), with
        # the host's own units beside it for the targets it is ordered against.
        units = os.path.join(self.root, "lib", "systemd", "system")
        subprocess.run(["cp", "-a", "-n", "/lib/systemd/system/.", units], check=True)
        proc = subprocess.run(["systemd-analyze", "verify", "--root=" + self.root,
                               "velkor-agent.service"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        complaints = [l for l in (proc.stdout + proc.stderr).splitlines() if "velkor-agent" in l]
        self.assertEqual(complaints, [])


class DockerfileTest(unittest.TestCase):
    """The image cannot be built here (no Docker engine); its instructions are
    checked as written."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "Dockerfile")) as f:
            text = re.sub(r"\\\n", " ", f.read())
        cls.stages = []
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            op, _, args = line.partition(" ")
            if op.upper() == "FROM":
                cls.stages.append({"from": args, "ops": []})
            cls.stages[-1]["ops"].append((op.upper(), args.strip()))

    def ops(self, stage, op):
        return [a for o, a in self.stages[stage]["ops"] if o == op]

    def test_two_stages_from_debian_12(self):
        self.assertEqual(len(self.stages), 2)
        self.assertRegex(self.stages[0]["from"], r"^debian:12 AS build$")
        self.assertRegex(self.stages[1]["from"], r"^debian:12-slim$")
        # The runtime stage takes only the package from the build stage.
        self.assertEqual(self.ops(1, "COPY"), ["--from=build /out/ /tmp/deb/"])
        build = " ".join(self.ops(0, "RUN"))
        self.assertIn("scripts/build-deb build /out", build)
        # Every path the build copies in exists.
        for args in self.ops(0, "COPY"):
            source = args.split()[0]
            self.assertTrue(os.path.exists(os.path.join(ROOT, source)), source)

    def test_runtime_is_non_root_with_health_check_and_log_volume(self):
        user = self.ops(1, "USER")
        self.assertEqual(len(user), 1)
        self.assertRegex(user[0], r"^[1-9][0-9]*:[1-9][0-9]*$")  # numeric, not root
        health = self.ops(1, "HEALTHCHECK")
        self.assertEqual(len(health), 1)
        self.assertIn("/health", health[0])
        self.assertIn("${VELKOR_PORT}", health[0])
        env = " ".join(self.ops(1, "ENV"))
        dlq = re.search(r"DLQ_DIR=(\S+)", env).group(1)
        self.assertIn(dlq, " ".join(self.ops(1, "VOLUME")))
        self.assertEqual(self.ops(1, "ENTRYPOINT"), ['["/usr/bin/velkor-agent"]'])


class KubernetesManifestTest(unittest.TestCase):
    """kubectl cannot check manifests without a cluster (even --dry-run=client
    asks the API server), so the fields that matter are checked here."""

    @classmethod
    def setUpClass(cls):
        cls.docs = {}
        for name in sorted(os.listdir(K8S)):
            with open(os.path.join(K8S, name)) as f:
                for doc in yaml.safe_load_all(f):
                    if doc:
                        cls.docs[doc["kind"]] = doc
        cls.ds = cls.docs["DaemonSet"]
        cls.pod = cls.ds["spec"]["template"]["spec"]
        cls.agent = next(c for c in cls.pod["containers"] if c["name"] == "agent")
        cls.env = {e["name"]: e for e in cls.agent["env"]}
        cls.ports = {p["name"]: p["containerPort"] for p in cls.agent["ports"]}

    def test_every_resource_is_listed_and_namespaced(self):
        self.assertEqual(set(self.docs), {"Namespace", "Secret", "DaemonSet", "Service",
                                          "ServiceMonitor", "Kustomization"})
        listed = self.docs["Kustomization"]["resources"]
        for name in listed:
            self.assertTrue(os.path.exists(os.path.join(K8S, name)), name)
        self.assertNotIn("servicemonitor.yaml", listed)  # needs the operator's CRDs
        namespace = self.docs["Namespace"]["metadata"]["name"]
        for kind in ("Secret", "DaemonSet", "Service", "ServiceMonitor"):
            self.assertEqual(self.docs[kind]["metadata"]["namespace"], namespace, kind)

    def test_write_ahead_log_is_on_the_node(self):
        volumes = {v["name"]: v for v in self.pod["volumes"]}
        dlq = self.env["DLQ_DIR"]["value"]
        mounts = [m for m in self.agent["volumeMounts"]
                  if dlq == m["mountPath"] or dlq.startswith(m["mountPath"].rstrip("/") + "/")]
        self.assertEqual(len(mounts), 1, "DLQ_DIR must lie on exactly one mount")
        self.assertIn("hostPath", volumes[mounts[0]["name"]])
        # The state directory is handed to the agent's user before it starts.
        init = self.pod["initContainers"][0]
        self.assertIn(str(self.pod["securityContext"]["runAsUser"]), " ".join(init["command"]))
        self.assertEqual([m["name"] for m in init["volumeMounts"]], [mounts[0]["name"]])

    def test_probes_resources_and_security(self):
        for probe in ("livenessProbe", "readinessProbe"):
            get = self.agent[probe]["httpGet"]
            self.assertEqual(get["path"], "/health")
            self.assertEqual(self.ports[get["port"]], int(self.env["VELKOR_PORT"]["value"]))
        resources = self.agent["resources"]
        for kind in ("requests", "limits"):
            self.assertEqual(set(resources[kind]), {"cpu", "memory"})
        self.assertTrue(self.pod["securityContext"]["runAsNonRoot"])
        self.assertNotEqual(self.pod["securityContext"]["runAsUser"], 0)
        self.assertFalse(self.agent["securityContext"]["allowPrivilegeEscalation"])
        metrics_port = int(self.env["VELKOR_METRICS_ADDR"]["value"].rsplit(":", 1)[1])
        self.assertEqual(self.ports["metrics"], metrics_port)
        self.assertEqual(self.agent["image"], "velkor-agent:" + built_version())

    def test_secret_service_and_monitor_fit_the_daemonset(self):
        key = self.env["VELKOR_AGENT_API_KEY"]["valueFrom"]["secretKeyRef"]
        secret = self.docs["Secret"]
        self.assertEqual(key["name"], secret["metadata"]["name"])
        self.assertIn(key["key"], secret.get("stringData", {}) or secret.get("data", {}))

        labels = self.ds["spec"]["template"]["metadata"]["labels"]
        selector = self.ds["spec"]["selector"]["matchLabels"]
        self.assertLessEqual(selector.items(), labels.items())
        service = self.docs["Service"]
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        for port in service["spec"]["ports"]:
            self.assertIn(port["targetPort"], self.ports)
        monitor = self.docs["ServiceMonitor"]
        self.assertLessEqual(monitor["spec"]["selector"]["matchLabels"].items(),
                             service["metadata"]["labels"].items())
        service_ports = {p["name"] for p in service["spec"]["ports"]}
        for endpoint in monitor["spec"]["endpoints"]:
            self.assertIn(endpoint["port"], service_ports)
            self.assertEqual(endpoint["path"], "/metrics")


if __name__ == "__main__":
    unittest.main()
