#!/usr/bin/python3
"""Self-test of the COS test server: what the C++ client does not exercise
(GET/HEAD Object, refusals, key containment) and its own signature code."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cos_sign  # noqa: E402
import store  # noqa: E402

VECTORS = os.path.join(HERE, "..", "cloud", "data", "cos-sign-vectors.json")
BUCKET, REGION, SID, SKEY = "selftest-1250000000", "ap-guangzhou", "AKIDselftest", "selftest-key"
HOST = "%s.cos.%s.myqcloud.com" % (BUCKET, REGION)


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        env = dict(os.environ, COS_TEST_SECRET_KEY=SKEY)
        cls.proc = subprocess.Popen(
            [sys.executable, "-B", os.path.join(HERE, "cos_server.py"), "--data-dir", cls.tmp.name,
             "--bucket", BUCKET, "--region", REGION, "--secret-id", SID],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(cls.tmp.name, "server.port")
        for _ in range(2000):
            if os.path.exists(port_file):
                break
            time.sleep(0.01)
        with open(port_file) as f:
            cls.port = int(f.read())
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.tmp.name, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.tmp.cleanup()

    def request(self, method, key, query=(), body=None, secret=SKEY, sid=SID, sign_query=True,
                headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        conn.set_tunnel(HOST, 443)
        path = "/" + urllib.parse.quote(key, safe="/-_.~")
        if query:
            path += "?" + "&".join("%s=%s" % (cos_sign.cos_encode(k), cos_sign.cos_encode(v))
                                   for k, v in query)
        chunked = "Transfer-Encoding" in (headers or {})
        signed = [("host", HOST)]
        if body is not None and not chunked:
            signed.append(("content-length", str(len(body))))
        kt = "%d;%d" % (time.time() - 60, time.time() + 600)
        params = list(query) if sign_query else []
        sig = cos_sign.signature(secret, method, "/" + key, params, signed, kt)
        auth = ("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=%s"
                "&q-url-param-list=%s&q-signature=%s" % (
                    sid, kt, kt, ";".join(sorted(k for k, _ in signed)),
                    ";".join(sorted(k.lower() for k, _ in params)), sig))
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", HOST)
        conn.putheader("Authorization", auth)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None and not chunked:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def control(self, path):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(("POST /control/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "Content-Length: 0\r\n\r\n" % path).encode())
            return b"".join(iter(lambda: s.recv(65536), b""))

    def test_signature_matches_the_official_vectors(self):
        with open(VECTORS, encoding="utf-8") as f:
            vectors = json.load(f)["vectors"]
        for v in vectors:
            with self.subTest(v["name"]):
                got = cos_sign.signature(v["secretKey"], v["method"], v["pathname"],
                                         list(v["query"].items()), list(v["headers"].items()),
                                         v["keyTime"])
                self.assertEqual(got, v["authorization"].rsplit("q-signature=", 1)[1])

    def test_put_get_head_delete(self):
        body = os.urandom(300000)
        resp, _ = self.request("PUT", "dir/对象 1.bin", body=body)
        self.assertEqual(resp.status, 200)
        resp, data = self.request("GET", "dir/对象 1.bin")
        self.assertEqual((resp.status, data), (200, body))
        resp, data = self.request("HEAD", "dir/对象 1.bin")
        self.assertEqual((resp.status, resp.getheader("Content-Length"), data),
                         (200, str(len(body)), b""))
        self.assertEqual(self.request("DELETE", "dir/对象 1.bin")[0].status, 204)
        resp, data = self.request("GET", "dir/对象 1.bin")
        self.assertEqual(resp.status, 404)
        self.assertIn(b"<Code>NoSuchKey</Code>", data)

    def test_refusals(self):
        cases = [
            ("wrong key", dict(secret="other"), 403, b"SignatureDoesNotMatch"),
            ("unknown id", dict(sid="AKIDnobody"), 403, b"InvalidAccessKeyId"),
            ("unsigned parameter", dict(query=[("prefix", "a")], sign_query=False), 403,
             b"AccessDenied"),
        ]
        for name, kw, status, code in cases:
            with self.subTest(name):
                resp, data = self.request("GET", "", **kw)
                self.assertEqual(resp.status, status)
                self.assertIn(code, data)
                self.assertIn(b"<RequestId>", data)

    def test_keys_cannot_leave_the_store(self):
        for key in ["../outside", "../../etc/x", "..", ".", "a/../../b", "%2e%2e/x", "/abs"]:
            with self.subTest(key):
                path = store.ObjectStore(self.tmp.name).path_of(key)
                self.assertEqual(os.path.dirname(path), os.path.join(self.tmp.name, "objects"))
                self.assertNotIn(os.path.basename(path), (".", ".."))
                self.assertEqual(store.decode_name(os.path.basename(path)), key)
                self.assertEqual(self.request("PUT", key, body=b"x")[0].status, 200)
                self.assertEqual(self.request("GET", key)[1], b"x")
                self.request("DELETE", key)
        self.assertEqual(sorted(os.listdir(self.tmp.name)),
                         ["ca-key.pem", "ca.pem", "certs", "incoming", "objects", "requests.log",
                          "server.port"])

    def test_listing_pages_and_a_failing_page(self):
        for i in range(5):
            self.request("PUT", "page/%d" % i, body=b"")
        self.control("fail-listing?page=2&status=503")
        q = [("prefix", "page/"), ("max-keys", "2")]
        resp, data = self.request("GET", "", query=q)
        self.assertEqual(resp.status, 200)
        self.assertIn(b"<IsTruncated>true</IsTruncated>", data)
        self.assertIn(b"<NextMarker>page/1</NextMarker>", data)
        resp, _ = self.request("GET", "", query=q + [("marker", "page/1")])
        self.assertEqual(resp.status, 503)
        resp, data = self.request("GET", "", query=q + [("marker", "page/3")])
        self.assertIn(b"<Key>page/4</Key>", data)
        self.assertIn(b"<IsTruncated>false</IsTruncated>", data)
        self.assertNotIn(b"NextMarker", data)

    def test_put_needs_a_content_length(self):
        resp, data = self.request("PUT", "chunked", body=b"3\r\nabc\r\n0\r\n\r\n",
                                  headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(resp.status, 411)


if __name__ == "__main__":
    unittest.main()
