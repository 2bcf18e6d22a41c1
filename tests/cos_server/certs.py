"""A certificate authority of the test server's own, and TLS contexts for any host.

The CA is made once per data directory (ca.pem, ca-key.pem) and reused when the
server starts again on the same directory. Leaf certificates are made on first
use for each host a client asks the proxy for. Every certificate is valid from
2000 to 2099, so a client whose clock is shifted (faketime) still accepts it.
"""

import datetime
import ipaddress
import os
import ssl
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOT_BEFORE = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2099, 12, 31, tzinfo=datetime.timezone.utc)


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class CertAuthority:
    def __init__(self, directory):
        self.directory = directory
        self.ca_file = os.path.join(directory, "ca.pem")
        self._key_file = os.path.join(directory, "ca-key.pem")
        self._leaf_dir = os.path.join(directory, "certs")
        os.makedirs(self._leaf_dir, mode=0o700, exist_ok=True)
        self._lock = threading.Lock()
        self._contexts = {}
        if os.path.exists(self.ca_file) and os.path.exists(self._key_file):
            with open(self._key_file, "rb") as f:
                self._key = serialization.load_pem_private_key(f.read(), password=None)
            with open(self.ca_file, "rb") as f:
                self._cert = x509.load_pem_x509_certificate(f.read())
        else:
            self._make_ca()

    def _make_ca(self):
        self._key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ostrel COS test CA")])
        public = self._key.public_key()
        self._cert = (
            x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .sign(self._key, hashes.SHA256()))
        _write_private(self._key_file, _key_pem(self._key))
        tmp = self.ca_file + ".tmp"
        with open(tmp, "wb") as f:
            f.write(self._cert.public_bytes(serialization.Encoding.PEM))
        os.replace(tmp, self.ca_file)

    def _make_leaf(self, host):
        key = ec.generate_private_key(ec.SECP256R1())
        try:
            san = x509.IPAddress(ipaddress.ip_address(host))
        except ValueError:
            san = x509.DNSName(host)
        ca_public = self._key.public_key()
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host[:64])]))
            .issuer_name(self._cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
            .add_extension(x509.SubjectAlternativeName([san]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_public),
                           critical=False)
            .sign(self._key, hashes.SHA256()))
        path = os.path.join(self._leaf_dir, "%d.pem" % len(self._contexts))
        _write_private(path, cert.public_bytes(serialization.Encoding.PEM) + _key_pem(key))
        return path

    def context_for(self, host):
        """A server-side TLS context presenting a certificate for host."""
        with self._lock:
            ctx = self._contexts.get(host)
            if ctx is None:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(self._make_leaf(host))
                self._contexts[host] = ctx
            return ctx
