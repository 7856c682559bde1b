"""Signing of update manifests with the test key made by the build.

As a script, `update_signing.py modulus KEY.pem` prints the base64 of the
key's 256-byte modulus (the form the program builds in).
"""
import base64
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def modulus_base64(key):
    return base64.b64encode(key.public_key().public_numbers().n.to_bytes(256, "big")).decode()


def sign(key, manifest: bytes) -> bytes:
    """The raw RSASSA-PKCS1-v1_5 / SHA-256 signature over the exact bytes."""
    return key.sign(manifest, padding.PKCS1v15(), hashes.SHA256())


def signature_document(key, manifest: bytes) -> bytes:
    return base64.b64encode(sign(key, manifest)) + b"\n"


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "modulus":
        sys.exit("usage: update_signing.py modulus KEY.pem")
    print(modulus_base64(load_private_key(sys.argv[2])))
