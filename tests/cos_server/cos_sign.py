"""Checks the COS XML request signature (q-sign-algorithm=sha1) of a request."""

import hashlib
import hmac
import time
import urllib.parse

REQUIRED = ("q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list",
            "q-url-param-list", "q-signature")


class AuthFailure(Exception):
    """A request that must be refused: HTTP status, COS error code, message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def cos_encode(text):
    return urllib.parse.quote(text, safe="-_.~")


def _canonical(pairs):
    items = sorted((cos_encode(k).lower(), cos_encode(v)) for k, v in pairs)
    return "&".join("%s=%s" % kv for kv in items), ";".join(k for k, _ in items)


def signature(secret_key, method, pathname, params, headers, key_time):
    """params and headers: lists of (name, value) as decoded text."""
    sign_key = hmac.new(secret_key.encode(), key_time.encode(), hashlib.sha1).hexdigest()
    param_text, _ = _canonical(params)
    header_text, _ = _canonical(headers)
    fmt = "%s\n%s\n%s\n%s\n" % (method.lower(), pathname, param_text, header_text)
    to_sign = "sha1\n%s\n%s\n" % (key_time, hashlib.sha1(fmt.encode("utf-8")).hexdigest())
    return hmac.new(sign_key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()


def _parse_authorization(value):
    fields = {}
    for part in value.split("&"):
        name, sep, val = part.partition("=")
        if not sep:
            raise AuthFailure(403, "AccessDenied", "Authorization header is malformed")
        fields[name] = val
    for name in REQUIRED:
        if name not in fields:
            raise AuthFailure(403, "AccessDenied", "Authorization header lacks %s" % name)
    return fields


def _parse_time(text):
    start, sep, end = text.partition(";")
    if not sep or not start.isdigit() or not end.isdigit() or int(start) > int(end):
        raise AuthFailure(403, "AccessDenied", "q-sign-time or q-key-time is malformed")
    return int(start), int(end)


def verify(request, secret_id, secret_key, check_time=False):
    """request: method, pathname (decoded), query [(name, value)] decoded, and
    a header lookup get_header(name) -> value or None. Raises AuthFailure."""
    auth = request.get_header("Authorization")
    if not auth:
        raise AuthFailure(403, "AccessDenied", "Request has no Authorization header")
    f = _parse_authorization(auth)
    if f["q-sign-algorithm"] != "sha1":
        raise AuthFailure(403, "AccessDenied", "q-sign-algorithm must be sha1")
    if f["q-ak"] != secret_id:
        raise AuthFailure(403, "InvalidAccessKeyId",
                          "The Access Key Id you provided does not exist in our records.")
    start, end = _parse_time(f["q-key-time"])
    _parse_time(f["q-sign-time"])
    if check_time and not start <= time.time() <= end:
        raise AuthFailure(403, "AccessDenied", "Request has expired")

    header_names = [n for n in f["q-header-list"].split(";") if n]
    if "host" not in header_names:
        raise AuthFailure(403, "AccessDenied", "The host header is not signed")
    headers = []
    for name in header_names:
        value = request.get_header(name)
        if value is None:
            raise AuthFailure(403, "AccessDenied", "Signed header %s is not in the request" % name)
        headers.append((name, value))

    signed_params = set(n for n in f["q-url-param-list"].split(";") if n)
    sent_params = {cos_encode(k).lower() for k, _ in request.query}
    if sent_params != signed_params:
        missing = sorted(sent_params - signed_params) or sorted(signed_params - sent_params)
        raise AuthFailure(403, "AccessDenied", "Query parameters do not match q-url-param-list: %s" % ";".join(missing))

    want = signature(secret_key, request.method, request.pathname, request.query, headers,
                     f["q-key-time"])
    if not hmac.compare_digest(want, f["q-signature"]):
        raise AuthFailure(403, "SignatureDoesNotMatch", "The Signature you specified is invalid.")
