#!/usr/bin/env python3
"""Slow reference for quarn's Ed25519 acceptance rules, in plain integers.

It exists to derive expected verdicts independently of the C++ verifier:

    tests/ed25519/reference.py vectors [DIR]   verdict of every case of the
        Wycheproof and ed25519-speccheck files in DIR (default: the copies in
        tests/data/ed25519), each case whose verdict differs from the
        file's label, and libsodium's verdict (through PyNaCl) for comparison
    tests/ed25519/reference.py fixtures        the hand-made edge-case
        signatures used by src/repo/ed25519_test.cc, with their verdicts
    tests/ed25519/reference.py small-order     the encodings of the points of
        small order that the verifier accepts as keys

The rules, in order (the first that fails makes the signature invalid):
 1. a signature shorter than 64 bytes is invalid; only its first 64 bytes count;
 2. S (bytes 32..63, little endian) must be below the group order L;
 3. the key: clear the top bit of byte 31, y must be below p, x is recovered by
    the RFC 8032 square root (no root: invalid); x = 0 with the sign bit set and
    keys of small order are accepted;
 4. k = SHA-512(R || key bytes || message) mod L;
 5. P = [S]B - [k]A;
 6. the signature is valid when the encoding of P equals R byte for byte.
"""
import hashlib
import json
import os
import sys

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def inv(z):
    return pow(z, p - 2, p)


def recover_x(y, sign):
    """x with the given parity on the curve -x^2 + y^2 = 1 + d x^2 y^2, or None."""
    u = (y * y - 1) % p
    v = (d * y * y + 1) % p
    x = u * pow(v, 3, p) * pow(u * pow(v, 7, p), (p - 5) // 8, p) % p
    vx2 = v * x * x % p
    if vx2 == u:
        pass
    elif vx2 == (-u) % p:
        x = x * SQRT_M1 % p
    else:
        return None
    if x & 1 != sign:
        x = (-x) % p
    return x


# Points in extended coordinates (X, Y, Z, T) with x = X/Z, y = Y/Z, xy = T/Z.
def point(x, y):
    return (x, y, 1, x * y % p)


IDENTITY = (0, 1, 1, 0)


def add(P, Q):
    X1, Y1, Z1, T1 = P
    X2, Y2, Z2, T2 = Q
    a = (Y1 - X1) * (Y2 - X2) % p
    b = (Y1 + X1) * (Y2 + X2) % p
    c = 2 * d * T1 * T2 % p
    e = 2 * Z1 * Z2 % p
    E, F, G, H = b - a, e - c, e + c, b + a
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def mul(n, P):
    R = IDENTITY
    while n:
        if n & 1:
            R = add(R, P)
        P = add(P, P)
        n >>= 1
    return R


def neg(P):
    X, Y, Z, T = P
    return ((-X) % p, Y, Z, (-T) % p)


def encode(P):
    X, Y, Z, _ = P
    zi = inv(Z)
    x, y = X * zi % p, Y * zi % p
    return (y | (x & 1) << 255).to_bytes(32, "little")


def decode(b):
    """The point of a 32-byte key under rule 3, or None."""
    y = int.from_bytes(b, "little") & (2**255 - 1)
    if y >= p:
        return None
    x = recover_x(y, b[31] >> 7)
    return None if x is None else point(x, y)


BY = 4 * inv(5) % p
B = point(recover_x(BY, 0), BY)


def verify(message, signature, key):
    """Verdict of the six rules: True (valid) or False (invalid)."""
    if len(signature) < 64:
        return False
    r, s = signature[:32], int.from_bytes(signature[32:64], "little")
    if s >= L:
        return False
    A = decode(key)
    if A is None:
        return False
    k = int.from_bytes(hashlib.sha512(r + key + message).digest(), "little") % L
    return encode(add(mul(s, B), mul(k, neg(A)))) == r


def order(P):
    """Smallest n in 1, 2, 4, 8 with [n]P the identity, or 0 when none."""
    for n in (1, 2, 4, 8):
        Q = mul(n, P)
        if Q[0] % p == 0 and (Q[1] - Q[2]) % p == 0:
            return n
    return 0


def libsodium_verdict(message, signature, key):
    try:
        import nacl.bindings
        import nacl.exceptions
    except ImportError:
        return None
    if len(signature) != 64:
        return None
    try:
        nacl.bindings.crypto_sign_open(signature + message, key)
        return True
    except nacl.exceptions.BadSignatureError:
        return False
    except Exception:
        return False


def default_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "data", "ed25519")


def show(flag):
    return "valid" if flag else "invalid"


def vectors(directory):
    with open(os.path.join(directory, "wycheproof_ed25519_test.json")) as f:
        wycheproof = json.load(f)
    print("# Wycheproof: cases whose verdict differs from the label")
    for group in wycheproof["testGroups"]:
        key = bytes.fromhex(group["publicKey"]["pk"])
        for case in group["tests"]:
            message, signature = bytes.fromhex(case["msg"]), bytes.fromhex(case["sig"])
            ours = verify(message, signature, key)
            if ours != (case["result"] == "valid"):
                print(f"tcId {case['tcId']}: ours {show(ours)}, label {case['result']}, "
                      f"signature {len(signature)} bytes, {case['comment']}")

    with open(os.path.join(directory, "speccheck_cases.json")) as f:
        speccheck = json.load(f)
    print("# speccheck: every case")
    for index, case in enumerate(speccheck):
        message = bytes.fromhex(case["message"])
        key = bytes.fromhex(case["pub_key"])
        signature = bytes.fromhex(case["signature"])
        ours = verify(message, signature, key)
        sodium = libsodium_verdict(message, signature, key)
        s = int.from_bytes(signature[32:64], "little")
        A, R = decode(key), decode(signature[:32])
        notes = []
        if s >= L:
            notes.append("S >= L")
        if A is None:
            notes.append("key does not decode")
        else:
            if order(A):
                notes.append(f"key of order {order(A)}")
            if encode(A) != key:
                notes.append("non-canonical key encoding")
        if R is None:
            notes.append("R does not decode")
        else:
            if order(R):
                notes.append(f"R of order {order(R)}")
            if encode(R) != signature[:32]:
                notes.append("non-canonical R encoding")
        if s < L and A is not None and R is not None:
            k = int.from_bytes(hashlib.sha512(signature[:32] + key + message).digest(),
                               "little") % L
            lhs = mul(8, mul(s, B))
            rhs = mul(8, add(R, mul(k, A)))
            if encode(lhs) == encode(rhs):
                notes.append("cofactored equation holds")
        print(f"case {index}: ours {show(ours)}, libsodium "
              f"{'-' if sodium is None else show(sodium)}; {', '.join(notes)}")


def signature_for_key(key, message, s, A=None):
    """R || S with R = encoding of [S]B - [k]A for a point A of small order
    (by default the one the key decodes to), found by trying the few possible
    values of [k]A; the message is extended with a counter until one fits.
    Returns (message, signature)."""
    A = A or decode(key)
    n = order(A)
    counter = 0
    while True:
        m = message + (bytes([counter]) if counter else b"")
        for j in range(n):
            r = encode(add(mul(s, B), mul(j, neg(A))))
            k = int.from_bytes(hashlib.sha512(r + key + m).digest(), "little") % L
            if k % n == j:
                return m, r + s.to_bytes(32, "little")
        counter += 1


def fixtures():
    identity = (1).to_bytes(32, "little")
    identity_sign = bytes(identity[:31]) + b"\x80"
    minus_one = (p - 1).to_bytes(32, "little")
    cases = []
    # Any message verifies R = [S]B under the identity key.
    for name, key, s in [
        ("identity key, S = 1", identity, 1),
        ("identity key with the sign bit set, S = 1", identity_sign, 1),
        ("identity key, S = L - 1", identity, L - 1),
        ("identity key, S = L", identity, L),
        ("identity key, S = 9L - 1 (byte 63 = 0x90)", identity, 9 * L - 1),
    ]:
        r = encode(mul(s % L, B))
        cases.append((name, b"quarn", r + s.to_bytes(32, "little"), key))
    minus_b = encode(neg(B))
    cases.append(("identity key, S = 1, R = -B", b"quarn", minus_b + (1).to_bytes(32, "little"),
                  identity))
    m, sig = signature_for_key(minus_one, b"quarn", 5)
    cases.append(("key (0, -1) of order 2", m, sig, minus_one))
    # y = p would read as y = 0, the point (sqrt(-1), 0) of order 4.
    y_is_p = p.to_bytes(32, "little")
    zero_y = (0).to_bytes(32, "little")
    m, sig = signature_for_key(zero_y, b"quarn", 7)
    cases.append(("key y = 0 of order 4", m, sig, zero_y))
    m, sig = signature_for_key(y_is_p, b"quarn", 7, decode(zero_y))
    cases.append(("key y = p, valid if y were read modulo p", m, sig, y_is_p))
    # y = p + 1 would read as y = 1, the identity, under which R = [S]B.
    y_is_p1 = (p + 1).to_bytes(32, "little")
    cases.append(("key y = p + 1, valid if y were read modulo p", b"quarn",
                  encode(mul(3, B)) + (3).to_bytes(32, "little"), y_is_p1))
    # y = 2 has no x on the curve.
    no_root = (2).to_bytes(32, "little")
    assert decode(no_root) is None
    cases.append(("key y = 2 without a square root", b"quarn",
                  encode(mul(3, B)) + (3).to_bytes(32, "little"), no_root))
    for name, message, signature, key in cases:
        print(f"{name}: {show(verify(message, signature, key))}")
        print(f"  message {message.hex()}")
        print(f"  signature {signature.hex()}")
        print(f"  key {key.hex()}")
        print(f"  libsodium {show(libsodium_verdict(message, signature, key))}")


def small_order():
    seen = set()
    # The 8 points of order dividing 8 are [j]T8 for one point T8 of order 8.
    T8 = None
    y = 2
    while T8 is None:
        x = recover_x(y, 0)
        if x is not None:
            Q = mul(L, point(x, y))  # kill the prime-order component
            if order(Q) == 8:
                T8 = Q
        y += 1
    for j in range(8):
        e = encode(mul(j, T8))
        seen.add(e)
        X, Y, Z, _ = mul(j, T8)
        if X % p == 0:  # x = 0: the sign bit variant decodes to the same point
            seen.add(e[:31] + bytes([e[31] | 0x80]))
    for e in sorted(seen):
        print(e.hex())


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("vectors", "fixtures", "small-order"):
        sys.exit(__doc__)
    if sys.argv[1] == "vectors":
        vectors(sys.argv[2] if len(sys.argv) > 2 else default_dir())
    elif sys.argv[1] == "fixtures":
        fixtures()
    else:
        small_order()


if __name__ == "__main__":
    main()
