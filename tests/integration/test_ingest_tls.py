"""TLS on the ingest port (VELKOR_TLS_CERT_FILE, VELKOR_TLS_KEY_FILE): clients
that check the certificate, admission and limits as over plain HTTP."""

import http.client
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from .harness import Agent, Sink, wait_routed

ROUTED = b'{"status": "routed"}'
TOKEN = "tls-ingest-token"


def make_certificate(directory, name):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert path, key path)."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + "-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


class TlsIngestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velkor-tls-")
        cls.cert, cls.key = make_certificate(cls.dir, "agent")
        cls.control = Sink(body={
            "status": "ok", "accountStatus": "active", "agentStatus": "active",
            "pipelines": [{"id": "p1", "ingest_path": "/logs", "auth_enabled": "true",
                           "auth_token": TOKEN, "sink": {"type": "blackhole", "config": {}}}],
            "active_taps": [],
        })
        cls.context = ssl.create_default_context(cafile=cls.cert)
        cls.agent = Agent({"VELKOR_API_URL": cls.control.url, "VELKOR_TLS_CERT_FILE": cls.cert,
                           "VELKOR_TLS_KEY_FILE": cls.key}, tls_context=cls.context)
        if not cls.agent.start() or not wait_routed(cls.agent, "/logs"):
            lines = cls.agent.lines()
            cls.tearDownClass()
            raise RuntimeError("agent did not start with TLS: %s" % lines)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.control.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_verifying_client_keeps_its_connection_and_admission_is_unchanged(self):
        conn = http.client.HTTPSConnection("localhost", self.agent.port, timeout=10,
                                           context=self.context)
        self.addCleanup(conn.close)
        answers = []
        for headers in ({"Authorization": "Bearer " + TOKEN}, {}, {"Authorization": "Bearer x"},
                        {"Authorization": "Bearer " + TOKEN}):
            conn.request("POST", "/logs", body=b'{"message":"over tls"}', headers=headers)
            resp = conn.getresponse()
            answers.append((resp.status, resp.read()))
        self.assertEqual(answers, [(200, ROUTED), (401, b'{"error": "Unauthorized"}'),
                                   (401, b'{"error": "Unauthorized"}'), (200, ROUTED)])
        # Limits too: a declared body over 10 MiB is refused from its header.
        conn.putrequest("POST", "/logs")
        conn.putheader("Authorization", "Bearer " + TOKEN)
        conn.putheader("Content-Length", str(10485761))
        conn.endheaders()
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()),
                         (413, b'{"error": "Payload exceeds 10MB limit"}'))

    def test_client_that_does_not_trust_the_certificate_refuses_it(self):
        strict = ssl.create_default_context()  # the system's authorities only
        conn = http.client.HTTPSConnection("127.0.0.1", self.agent.port, timeout=10,
                                           context=strict)
        self.addCleanup(conn.close)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/health")

    def test_curl_with_the_certificate(self):
        out = subprocess.run(
            ["curl", "-sS", "--cacert", self.cert, "-H", "Authorization: Bearer " + TOKEN,
             "-d", '{"message":"curl"}', "https://localhost:%d/logs" % self.agent.port,
             "https://localhost:%d/health" % self.agent.port],
            capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, ROUTED + b'{"status": "ok"}')

    def test_plain_http_on_the_tls_port_gets_no_answer(self):
        sock = socket.create_connection(("127.0.0.1", self.agent.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        self.assertNotIn(b"HTTP/1.1 200", data)
        self.agent.request("GET", "/health")  # and TLS clients are still served


class TlsStartFailureTest(unittest.TestCase):
    def test_unusable_files_end_the_agent_with_status_1(self):
        directory = tempfile.mkdtemp(prefix="velkor-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        cert, key = make_certificate(directory, "one")
        other_cert, _ = make_certificate(directory, "two")
        cases = [
            ({"VELKOR_TLS_CERT_FILE": cert}, "Server terminated: tls: a certificate file and a "
                                             "key file are both needed"),
            ({"VELKOR_TLS_CERT_FILE": cert, "VELKOR_TLS_KEY_FILE": directory + "/missing.pem"},
             "Server terminated: tls: key %s/missing.pem: " % directory),
            ({"VELKOR_TLS_CERT_FILE": other_cert, "VELKOR_TLS_KEY_FILE": key},
             "Server terminated: tls: key %s: key values mismatch" % key),
        ]
        for env, message in cases:
            with self.subTest(message), Agent(env) as agent:
                agent.start(wait=False)
                self.assertEqual(agent.wait_exit(20), 1)
                self.assertTrue(any(message in line for line in agent.lines()), agent.lines())


if __name__ == "__main__":
    unittest.main()
