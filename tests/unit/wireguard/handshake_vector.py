#!/usr/bin/python3
"""Prints the known answers that handshake_vector_test.cpp checks our
handshake against.

Written from the protocol paper's description of Noise_IKpsk2 (sections 5.4.2
to 5.4.6), on primitives from Python's standard library and the
`cryptography` package (Debian python3-cryptography), so that the answers do
not come from our C++ code. Every key, ephemeral, index and the timestamp is
fixed; run it once and paste its output into the test:

    /usr/bin/python3 tests/unit/wireguard/handshake_vector.py
"""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"

# Fixed inputs: distinct byte patterns, one per secret.
INITIATOR_STATIC = bytes(range(0x01, 0x21))
RESPONDER_STATIC = bytes(range(0x41, 0x61))
INITIATOR_EPHEMERAL = bytes(range(0x81, 0xA1))
RESPONDER_EPHEMERAL = bytes(range(0xC1, 0xE1))
PRESHARED_KEY = bytes(range(0xE0, 0x100))
INITIATOR_INDEX = 0x11223344
RESPONDER_INDEX = 0x55667788
# TAI64N: 2^62 + 10 + 1700000000 seconds, 500000000 ns (both big-endian).
TIMESTAMP = struct.pack(">QI", (1 << 62) + 10 + 1700000000, 500000000)
# One transport message each way; the counters differ in every byte, so that
# the nonce's byte order shows.
INITIATOR_PAYLOAD, INITIATOR_COUNTER = bytes(range(32)), 1
RESPONDER_PAYLOAD, RESPONDER_COUNTER = bytes(range(100, 132)), 0x0102030405060708


def blake2s(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def hmac_blake2s(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(chaining_key, data, n):
    tau0 = hmac_blake2s(chaining_key, data)
    out, previous = [], b""
    for i in range(1, n + 1):
        previous = hmac_blake2s(tau0, previous + bytes([i]))
        out.append(previous)
    return out


def public(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(private, public_key):
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(public_key))


def aead(key, counter, plaintext, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plaintext, aad)


def main():
    si_pub, sr_pub = public(INITIATOR_STATIC), public(RESPONDER_STATIC)
    ei_pub, er_pub = public(INITIATOR_EPHEMERAL), public(RESPONDER_EPHEMERAL)

    # Initiation (initiator to responder).
    c = blake2s(CONSTRUCTION)
    h = blake2s(c, IDENTIFIER)
    h = blake2s(h, sr_pub)
    (c,) = kdf(c, ei_pub, 1)
    h = blake2s(h, ei_pub)
    c, k = kdf(c, dh(INITIATOR_EPHEMERAL, sr_pub), 2)
    encrypted_static = aead(k, 0, si_pub, h)
    h = blake2s(h, encrypted_static)
    c, k = kdf(c, dh(INITIATOR_STATIC, sr_pub), 2)
    encrypted_timestamp = aead(k, 0, TIMESTAMP, h)
    h = blake2s(h, encrypted_timestamp)
    initiation = struct.pack("<II", 1, INITIATOR_INDEX) + ei_pub + encrypted_static + encrypted_timestamp
    initiation += mac(blake2s(LABEL_MAC1, sr_pub), initiation) + b"\0" * 16

    # Response (responder to initiator).
    (c,) = kdf(c, er_pub, 1)
    h = blake2s(h, er_pub)
    (c,) = kdf(c, dh(RESPONDER_EPHEMERAL, ei_pub), 1)
    (c,) = kdf(c, dh(RESPONDER_EPHEMERAL, si_pub), 1)
    c, tau, k = kdf(c, PRESHARED_KEY, 3)
    h = blake2s(h, tau)
    encrypted_nothing = aead(k, 0, b"", h)
    response = struct.pack("<III", 2, RESPONDER_INDEX, INITIATOR_INDEX) + er_pub + encrypted_nothing
    response += mac(blake2s(LABEL_MAC1, si_pub), response) + b"\0" * 16

    # Session keys, and one transport message each way.
    initiator_send, responder_send = kdf(c, b"", 2)
    from_initiator = struct.pack("<IIQ", 4, RESPONDER_INDEX, INITIATOR_COUNTER) + aead(
        initiator_send, INITIATOR_COUNTER, INITIATOR_PAYLOAD, b"")
    from_responder = struct.pack("<IIQ", 4, INITIATOR_INDEX, RESPONDER_COUNTER) + aead(
        responder_send, RESPONDER_COUNTER, RESPONDER_PAYLOAD, b"")

    for name, value in [("initiation", initiation), ("response", response),
                        ("transport from initiator", from_initiator), ("transport from responder", from_responder)]:
        print(f"{name}:\n{value.hex()}")


if __name__ == "__main__":
    main()
