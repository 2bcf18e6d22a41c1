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
import crc64  # noqa: E402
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
                         ["ca-key.pem", "ca.pem", "certs", "incoming", "objects", "parts",
                          "pings.log", "requests.log", "server.port"])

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


    # -- CRC-64 and multipart upload --------------------------------------

    def test_crc64_on_put_get_and_head(self):
        self.assertEqual(crc64.update(0, b"123456789"), 0x995DC9BBDF1939FA)
        body = os.urandom(200000)
        want = str(crc64.update(0, body))
        resp, _ = self.request("PUT", "crc/a", body=body)
        self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), want)
        for method in ("GET", "HEAD"):
            resp, _ = self.request(method, "crc/a")
            self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), want, method)

    def test_damage_fault_stores_flipped_bytes_with_their_crc(self):
        body = os.urandom(100000)
        self.control("fault?method=PUT&kind=damage&count=1")
        resp, _ = self.request("PUT", "crc/damaged", body=body)
        _, stored = self.request("GET", "crc/damaged")
        self.assertEqual(resp.status, 200)
        self.assertEqual(len(stored), len(body))
        self.assertEqual(sum(a != b for a, b in zip(stored, body)), 1)
        self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), str(crc64.update(0, stored)))

    def test_ranged_get(self):
        body = os.urandom(100000)
        self.request("PUT", "range/a", body=body)
        crc = str(crc64.update(0, body))
        cases = [("bytes=40000-", 206, body[40000:], "bytes 40000-99999/100000"),
                 ("bytes=10-19", 206, body[10:20], "bytes 10-19/100000"),
                 ("bytes=-5", 206, body[-5:], "bytes 99995-99999/100000"),
                 ("bytes=99999-200000", 206, body[99999:], "bytes 99999-99999/100000"),
                 ("items=1-2", 200, body, None)]
        for wanted, status, data, content_range in cases:
            with self.subTest(wanted):
                resp, got = self.request("GET", "range/a", headers={"Range": wanted})
                self.assertEqual((resp.status, got), (status, data))
                self.assertEqual(resp.getheader("Content-Range"), content_range)
                self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), crc)
        resp, data = self.request("GET", "range/a", headers={"Range": "bytes=100000-"})
        self.assertEqual(resp.status, 416)
        self.assertIn(b"<Code>InvalidRange</Code>", data)
        with open(os.path.join(self.tmp.name, "requests.log"), encoding="utf-8") as f:
            self.assertIn("range=bytes=40000-", f.read())

    def test_get_faults_drop_the_connection_or_damage_a_byte(self):
        body = os.urandom(200000)
        self.request("PUT", "range/b", body=body)
        self.control("fault?method=GET&kind=reset&after=80000&count=1")
        with self.assertRaises(http.client.IncompleteRead) as cut:
            self.request("GET", "range/b")
        self.assertEqual(len(cut.exception.partial), 80000)
        self.control("fault?method=GET&kind=damage&count=1")
        resp, data = self.request("GET", "range/b")
        self.assertEqual(len(data), len(body))
        self.assertEqual([i for i in range(len(body)) if data[i] != body[i]], [100000])
        self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), str(crc64.update(0, body)))
        self.assertEqual(self.request("GET", "range/b")[1], body)
        # A fault for one key spares the others; damage-stored keeps the old CRC.
        self.request("PUT", "range/c", body=body)
        self.control("fault?method=GET&kind=reset&key=range/c&count=1")
        self.assertEqual(self.request("GET", "range/b")[1], body)
        with self.assertRaises(http.client.IncompleteRead):
            self.request("GET", "range/c")
        self.control("damage-stored?key=range/c")
        resp, data = self.request("GET", "range/c")
        self.assertEqual([i for i in range(len(body)) if data[i] != body[i]], [100000])
        self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), str(crc64.update(0, body)))

    def test_single_put_over_the_limit_is_refused(self):
        self.control("max-put?bytes=1000")
        try:
            resp, data = self.request("PUT", "big", body=b"x" * 1001)
            self.assertEqual(resp.status, 400)
            self.assertIn(b"<Code>EntityTooLarge</Code>", data)
            self.assertEqual(self.request("PUT", "big", body=b"x" * 1000)[0].status, 200)
        finally:
            self.control("clear")

    def initiate(self, key):
        resp, data = self.request("POST", key, query=[("uploads", "")], body=b"")
        self.assertEqual(resp.status, 200, data)
        return data.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()

    def part(self, key, upload_id, number, body):
        resp, data = self.request("PUT", key, query=[("partNumber", str(number)),
                                                     ("uploadId", upload_id)], body=body)
        return resp, data

    def complete(self, key, upload_id, parts):
        doc = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % p for p in parts)
        return self.request("POST", key, query=[("uploadId", upload_id)], body=doc.encode())

    def uploads(self):
        _, data = self.request("GET", "", query=[("uploads", "")])
        return data.count(b"<Upload>")

    def test_multipart_upload_and_its_rules(self):
        key, mib = "mp/object", 1 << 20
        bodies = [os.urandom(mib), os.urandom(mib), os.urandom(1000)]
        uid = self.initiate(key)
        etags = []
        for n, body in enumerate(bodies, 1):
            resp, _ = self.part(key, uid, n, body)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), str(crc64.update(0, body)))
            etags.append(resp.getheader("ETag"))
        for number in ("0", "10001", "x"):
            with self.subTest(number=number):
                resp, data = self.part(key, uid, number, b"x")
                self.assertEqual(resp.status, 400)
                self.assertIn(b"InvalidArgument", data)
        self.assertIn(b"<PartNumber>3</PartNumber>", self.request("GET", key,
                                                                  query=[("uploadId", uid)])[1])
        cases = [("order", [(2, etags[1]), (1, etags[0])], b"InvalidPartOrder"),
                 ("etag", [(1, etags[1]), (2, etags[1])], b"InvalidPart"),
                 ("missing", [(1, etags[0]), (4, etags[1])], b"InvalidPart")]
        for name, parts, code in cases:
            with self.subTest(name):
                resp, data = self.complete(key, uid, parts)
                self.assertEqual(resp.status, 400)
                self.assertIn(code, data)
        resp, data = self.complete(key, uid, list(zip((1, 2, 3), etags)))
        self.assertEqual(resp.status, 200, data)
        whole = b"".join(bodies)
        self.assertEqual(resp.getheader("x-cos-hash-crc64ecma"), str(crc64.update(0, whole)))
        self.assertRegex(data, rb"<ETag>&quot;[0-9a-f]{32}-3&quot;</ETag>")
        self.assertEqual(self.request("GET", key)[1], whole)
        self.assertEqual(self.complete(key, uid, [(1, etags[0])])[0].status, 404)

    def test_entity_too_small_and_abort(self):
        key = "mp/small"
        uid = self.initiate(key)
        e1 = self.part(key, uid, 1, b"a" * 1000)[0].getheader("ETag")
        e2 = self.part(key, uid, 2, b"b" * 1000)[0].getheader("ETag")
        resp, data = self.complete(key, uid, [(1, e1), (2, e2)])
        self.assertIn(b"EntityTooSmall", data)
        self.assertGreaterEqual(self.uploads(), 1)
        self.assertEqual(self.request("DELETE", key, query=[("uploadId", uid)])[0].status, 204)
        self.assertEqual(self.uploads(), 0)
        resp, data = self.part(key, uid, 3, b"c")
        self.assertEqual(resp.status, 404)
        self.assertIn(b"NoSuchUpload", data)


if __name__ == "__main__":
    unittest.main()
