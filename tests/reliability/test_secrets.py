"""A full run with every credential set, through successes and failures:
no log line of the agent or the control plane contains any of them."""

import json
import unittest

from .load import Load
from .peers import CountingPeer
from .rig import API_KEY, Rig

TOKEN = "ingest-bearer-token-4be1f07d9a"
PREVIOUS_TOKEN = "ingest-previous-token-c29e55b0"
WRONG_TOKEN = "client-wrong-token-81a0c6de"
UPSTREAM_AUTH = "Bearer upstream-secret-0d6f3a8e77"
S3_KEY_ID = "AKIARELIABILITY5EC7"
S3_SECRET = "s3-secret-access-key-9b1e44c2f0aa"
DD_KEY = "datadog-api-key-7c3f02e9d1"
ES_PASSWORD = "es-password-e4d8b21f6c"
GCS_PRIVATE = "gcs-private-key-material-2f9c61"
SECRETS = [API_KEY, TOKEN, PREVIOUS_TOKEN, WRONG_TOKEN, UPSTREAM_AUTH.split()[1], S3_KEY_ID,
           S3_SECRET, DD_KEY, ES_PASSWORD, GCS_PRIVATE]


class ObjectPeer(CountingPeer):
    """Takes any upload (S3 PUT, GCS media POST, Datadog intake) with 200."""


def secret_pipelines(http_url, object_url):
    def batch(kind, config):
        config.update({"batchTime": "1"})
        return {"type": kind, "config": config}

    auth = {"auth_enabled": "true", "auth_token": TOKEN, "previous_auth_token": PREVIOUS_TOKEN}
    return [
        dict(auth, id="sec-http", parser="json", ingest_path="/sec/http",
             sink={"type": "http_upstream",
                   "config": {"endpointUrl": http_url + "/sec", "authorizationHeader": UPSTREAM_AUTH}}),
        dict(auth, id="sec-s3", parser="json", ingest_path="/sec/s3",
             sink=batch("aws_s3", {"bucketName": "rel-bucket", "region": "us-east-1",
                                   "accessKeyId": S3_KEY_ID, "secretAccessKey": S3_SECRET})),
        dict(auth, id="sec-dd", parser="json", ingest_path="/sec/dd",
             sink=batch("datadog", {"apiKey": DD_KEY, "site": "datadoghq.com"})),
        dict(auth, id="sec-es", parser="json", ingest_path="/sec/es",
             sink=batch("elasticsearch", {"endpoint": object_url, "index": "sec",
                                          "username": "elastic", "password": ES_PASSWORD})),
        dict(auth, id="sec-gcs", parser="json", ingest_path="/sec/gcs",
             sink=batch("gcp_storage", {
                 "bucketName": "rel-gcs",
                 # Not a usable key: building the client fails, and the failure
                 # must not quote what it was given.
                 "serviceAccountJson": json.dumps({"type": "service_account",
                                                   "client_email": "a@b.c",
                                                   "private_key": GCS_PRIVATE})})),
    ]


class SecretsTest(unittest.TestCase):
    def test_no_secret_reaches_a_log(self):
        objects = ObjectPeer("objects")
        self.addCleanup(objects.close)
        rig = Rig(lambda http_url: secret_pipelines(http_url, objects.url), env={
            "AWS_ENDPOINT_URL_S3": objects.url,
            "STORAGE_EMULATOR_HOST": objects.url,
            "VELKOR_DATADOG_INTAKE_URL": objects.url,
        })
        self.addCleanup(rig.close)
        rig.start_agent()
        paths = ["/sec/http", "/sec/s3", "/sec/dd", "/sec/es", "/sec/gcs"]

        def run(token, seconds, scheme="Bearer"):
            Load(lambda: rig.port, paths, threads=2, rate=30, max_requests=2000,
                 headers={"Authorization": "%s %s" % (scheme, token)}).run_for(seconds)

        run(TOKEN, 3)
        run(PREVIOUS_TOKEN, 1)
        run(WRONG_TOKEN, 1)
        run(WRONG_TOKEN, 1, scheme="Basic")
        # Failing destinations: 4xx discards and upload failures are logged.
        rig.http.set_mode("reject")
        run(TOKEN, 1)
        rig.http.set_mode("fail")
        objects.set_mode("fail")
        run(TOKEN, 1)
        # A batch sweep meets the 503s, and the next one refused connections:
        # each batch destination logs both failures.
        for line in ("to datadog: datadog api returned status 503",
                     "to elasticsearch: elasticsearch _bulk api returned status 503",
                     "to rel-bucket: PutObject returned status 503"):
            self.assertIsNotNone(rig.agent.wait_for_line(line, 30), line)
        objects.set_mode("down")
        for line in ('/api/v2/logs": Failed to connect', '/_bulk": Failed to connect',
                     '.json": Failed to connect'):
            self.assertIsNotNone(rig.agent.wait_for_line(line, 30), line)
        objects.set_mode("ok")
        rig.http.set_mode("ok")
        # A refused key: the control plane answers 401 and logs it.
        rig.cp.set_answer(401, '{"error":"invalid agent token"}', count=1)
        rig.agent.wait_for_line("non-200 status: 401", 20)
        self.assertEqual(rig.stop_agent(), 0)

        self.assertTrue(objects.requests > 0 and rig.http.requests > 0)
        logs = rig.all_logs() + rig.cp.lines
        for expected in ("[Batcher] Upload failed", "[Batcher] GCP Init Failed",
                         "[WAL] Upstream returned 400"):
            self.assertTrue(any(expected in l for l in logs), expected)
        for secret in SECRETS:
            leaked = [l for l in logs if secret in l]
            self.assertEqual(leaked, [], "secret %r reached the log" % secret)
        # The destinations did receive them where they belong.
        sent_auth = [h.get("Authorization") for p, h in rig.http.headers_seen]
        self.assertIn(UPSTREAM_AUTH, sent_auth)


if __name__ == "__main__":
    unittest.main()
