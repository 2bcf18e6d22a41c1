"""Multipart upload, as COS does it: Initiate (POST ?uploads), Upload Part (PUT
?partNumber&uploadId), Complete (POST ?uploadId), Abort (DELETE ?uploadId),
List Parts (GET ?uploadId) and List Multipart Uploads (GET /?uploads), with
COS's rules: part numbers 1 to 10,000, every part but the last at least
1 MiB, parts listed in ascending order at Complete."""

import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from errors import Refused

MAX_PART_NUMBER = 10000
MIN_PART_SIZE = 1 << 20
MAX_PART_SIZE = 5 << 30
MAX_COMPLETE_BODY = 4 << 20


def _iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))


def _no_such_upload():
    return Refused(404, "NoSuchUpload", "The specified upload does not exist.")


class MultipartMixin:
    def _multipart_handler(self, params):
        """The handler for a multipart request, or None for the plain object API."""
        m = self.command
        if m == "POST" and "uploads" in params:
            return self._initiate
        if "uploadId" not in params:
            return None
        return {"PUT": self._upload_part, "POST": self._complete, "DELETE": self._abort,
                "GET": self._list_parts}.get(m)

    def _xml(self, status, parts, headers=()):
        doc = "<?xml version='1.0' encoding='utf-8' ?>\n" + "".join(parts) + "\n"
        self._respond(status, doc.encode("utf-8"),
                      [("Content-Type", "application/xml")] + list(headers))

    def _upload_of(self, state, params):
        upload = state.store.upload(params["uploadId"], self._key)
        if upload is None:
            raise _no_such_upload()
        return upload

    def _initiate(self, state, params):
        upload_id = state.store.initiate(self._key)
        self._xml(200, ["<InitiateMultipartUploadResult>",
                        "<Bucket>%s</Bucket>" % escape(state.bucket),
                        "<Key>%s</Key>" % escape(self._key),
                        "<UploadId>%s</UploadId>" % upload_id,
                        "</InitiateMultipartUploadResult>"])

    def _upload_part(self, state, params):
        number = params.get("partNumber", "")
        if not number.isdigit() or not 1 <= int(number) <= MAX_PART_NUMBER:
            raise Refused(400, "InvalidArgument",
                          "Part number must be an integer between 1 and 10000, inclusive.")
        self._upload_of(state, params)
        length = self._body_length()
        if length > MAX_PART_SIZE:
            raise Refused(400, "EntityTooLarge",
                          "Your proposed upload exceeds the maximum allowed object size.")
        self._begin_body()
        self._body_unread = False
        md5, got, crc = state.store.put_part(params["uploadId"], int(number), self.rfile, length,
                                             damage=self._damage)
        if md5 is None:
            return self._short_body(got, length)
        self._respond(200, b"", [("ETag", '"%s"' % md5), ("x-cos-hash-crc64ecma", str(crc))])

    def _read_complete_list(self):
        length = self._body_length()
        if length > MAX_COMPLETE_BODY:
            raise Refused(400, "InvalidArgument", "The XML you provided was too large.")
        self._begin_body()
        self._body_unread = False
        data = self.rfile.read(length)
        if len(data) < length:
            self._short_body(len(data), length)
            return None
        listed = None
        try:
            root = ET.fromstring(data)
            if root.tag == "CompleteMultipartUpload":
                listed = [(int(p.findtext("PartNumber")), (p.findtext("ETag") or "").strip('"'))
                          for p in root.findall("Part")]
        except (ET.ParseError, TypeError, ValueError):
            listed = None
        if not listed:
            raise Refused(400, "MalformedXML", "The XML you provided was not well-formed.")
        return listed

    def _complete(self, state, params):
        upload = self._upload_of(state, params)
        listed = self._read_complete_list()
        if listed is None:
            return
        numbers = [n for n, _ in listed]
        if any(b <= a for a, b in zip(numbers, numbers[1:])):
            raise Refused(400, "InvalidPartOrder",
                          "The list of parts was not in ascending order.")
        parts = upload["parts"]
        for n, etag in listed:
            if n not in parts or parts[n]["md5"] != etag:
                raise Refused(400, "InvalidPart", "One or more of the specified parts could not "
                              "be found or the specified entity tag might not have matched.")
        for n in numbers[:-1]:
            if parts[n]["size"] < MIN_PART_SIZE:
                raise Refused(400, "EntityTooSmall",
                              "Your proposed upload is smaller than the minimum allowed size.")
        etag, crc = state.store.assemble(params["uploadId"], numbers, damage=self._damage)
        self._xml(200, ["<CompleteMultipartUploadResult>",
                        "<Location>%s/%s</Location>" % (escape(state.host), escape(self._key)),
                        "<Bucket>%s</Bucket>" % escape(state.bucket),
                        "<Key>%s</Key>" % escape(self._key),
                        "<ETag>&quot;%s&quot;</ETag>" % etag,
                        "</CompleteMultipartUploadResult>"],
                  [("x-cos-hash-crc64ecma", str(crc))])

    def _abort(self, state, params):
        self._upload_of(state, params)
        state.store.drop_upload(params["uploadId"])
        self._respond(204)

    def _list_parts(self, state, params):
        upload = self._upload_of(state, params)
        out = ["<ListPartsResult>", "<Bucket>%s</Bucket>" % escape(state.bucket),
               "<Key>%s</Key>" % escape(self._key),
               "<UploadId>%s</UploadId>" % params["uploadId"],
               "<IsTruncated>false</IsTruncated>"]
        for n in sorted(upload["parts"]):
            p = upload["parts"][n]
            out.append("<Part><PartNumber>%d</PartNumber><LastModified>%s</LastModified>"
                       "<ETag>&quot;%s&quot;</ETag><Size>%d</Size></Part>" % (
                           n, _iso(p["mtime"]), p["md5"], p["size"]))
        out.append("</ListPartsResult>")
        self._xml(200, out)

    def _list_uploads(self, state, params):
        prefix = params.get("prefix", "")
        encoded = params.get("encoding-type") == "url"
        enc = (lambda t: urllib.parse.quote(t, safe="/")) if encoded else escape
        out = ["<ListMultipartUploadsResult>", "<Bucket>%s</Bucket>" % escape(state.bucket),
               "<Prefix>%s</Prefix>" % enc(prefix), "<IsTruncated>false</IsTruncated>"]
        if encoded:
            out.append("<EncodingType>url</EncodingType>")
        for key, upload_id, initiated in state.store.uploads():
            if not key.startswith(prefix):
                continue
            out.append("<Upload><Key>%s</Key><UploadId>%s</UploadId>"
                       "<Initiated>%s</Initiated></Upload>" % (
                           enc(key), upload_id, _iso(initiated)))
        out.append("</ListMultipartUploadsResult>")
        self._xml(200, out)
