#!/usr/bin/env python3
"""Independent reference for the known-answer signatures in signing_test.cc.

Plain-integer secp256k1 arithmetic, BIP-340 signing and the deterministic nonce (RFC 6979
section 3.2, HMAC-SHA256, q = n, int2octets of d after the odd-y negation, the message hash
unchanged, the fixed extra data appended in steps d and f). Run it to print id and sig for the
events of the test.
"""
import hashlib
import hmac

P = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
EXTRA = b"tavrin:bip340:rfc6979:extra-data"


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = add(result, point)
        point = add(point, point)
        k >>= 1
    return result


def tagged(tag, data):
    t = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(t + t + data).digest()


def nonces(d, h):
    x = d.to_bytes(32, "big")
    v, k = b"\x01" * 32, b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h + EXTRA, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h + EXTRA, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        t = int.from_bytes(v, "big")
        if 1 <= t < N:
            yield t
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def sign(key_hex, serialization):
    raw = bytes.fromhex(key_hex)[:32]
    d = int.from_bytes(raw.rjust(32, b"\x00"), "big") % N
    pub = mul(d)
    if pub[1] % 2:
        d = N - d
    px = pub[0].to_bytes(32, "big")
    h = hashlib.sha256(serialization).digest()
    for k in nonces(d, h):
        r = mul(k)
        if r[1] % 2:
            k = N - k
        rx = r[0].to_bytes(32, "big")
        e = int.from_bytes(tagged("BIP0340/challenge", rx + px + h), "big")
        if e >= N:
            continue
        s = (k + e * d) % N
        return px.hex(), h.hex(), (rx + s.to_bytes(32, "big")).hex()


if __name__ == "__main__":
    cases = [
        ("0000000000000000000000000000000000000000000000000000000000000001", 1700000000, 1, "hello"),
        ("B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF", 1, 0, "line\nbreak"),
        # 6·G has an odd y, so d is negated before the nonce generator sees it.
        ("0000000000000000000000000000000000000000000000000000000000000006", 1700000001, 1, "odd y"),
    ]
    for key, created_at, kind, content in cases:
        pub = mul(int(key, 16) % N)[0].to_bytes(32, "big").hex()
        content_json = content.replace("\n", "\\n")
        ser = f'[0,"{pub}",{created_at},{kind},[],"{content_json}"]'.encode()
        pk, h, sig = sign(key, ser)
        print(key, pk, h, sig)
