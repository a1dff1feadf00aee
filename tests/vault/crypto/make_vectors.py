#!/usr/bin/python3
"""Independent known-answer vectors for the vault formats.

Computed with Debian's python3-cryptography (AES-256-GCM, SHA-256, HMAC) and
python3-argon2 (Argon2id), without any of our C++ code.

  make_vectors.py generate [OUT]   write the vector file (default: vectors.json
                                   beside this script); fixed keys, nonces and
                                   salts, so the output never changes
  make_vectors.py verify FILE      open what the C++ side sealed (items, meta
                                   envelopes, settings, wraps) and check it;
                                   exit status 0 when everything agrees
"""
import base64
import hashlib
import hmac
import json
import os
import re
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEK_WRAP_V1 = b"zolvet-vault-kek-wrap-v1"
KEK_WRAP_V2 = b"zolvet-vault-kek-wrap-v2"
DEK_CHECK = b"zolvet-vault-dek-check-v1"
SEP = b"\x1f"

# The White_Space property, as a character class.
WHITE_SPACE = "[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def canonical(value):
    # Python sorts keys by code point, which equals UTF-8 byte order.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def aad_join(a, b):
    return a + SEP + b


def item_aad(vault_id, item_id):
    return aad_join(vault_id.encode(), item_id.encode())


def item_meta_aad(vault_id, item_id):
    return item_aad(vault_id, item_id) + SEP + b"meta"


def settings_aad(vault_id, block):
    return aad_join(vault_id.encode(), b"__meta__") + SEP + b"settings" + SEP + canonical(block).encode()


def pad(obj):
    length = len(compact(obj).encode()) + 9
    out = dict(obj)
    out["pad"] = " " * ((256 - length % 256) % 256)
    return out


def seal(key, nonce, aad, value):
    return {"n": b64(nonce), "c": b64(AESGCM(key).encrypt(nonce, compact(value).encode(), aad))}


def open_sealed(key, aad, n, c):
    return AESGCM(key).decrypt(unb64(n), unb64(c), aad)


def key_check(vault_id, key):
    return b64(hashlib.sha256(DEK_CHECK + SEP + vault_id.encode() + SEP + key).digest())


def kek_wrap_aad(version, vault_id, kind, epoch):
    if version < 2:
        return KEK_WRAP_V1 + SEP + vault_id.encode() + SEP + kind.encode()
    return KEK_WRAP_V2 + SEP + vault_id.encode() + SEP + kind.encode() + SEP + str(epoch).encode()


def normalize(norm, secret):
    if norm == "nfc":
        return unicodedata.normalize("NFC", secret)
    assert norm == "words"
    words = [w for w in re.split(WHITE_SPACE, secret) if w]
    # Per character: str.lower() on a whole word would apply the final-sigma rule.
    return " ".join("".join(ch.lower() for ch in w) for w in words)


def derive(secret_text, salt, m, t, p):
    return hash_secret_raw(secret_text.encode(), salt, time_cost=t, memory_cost=m, parallelism=p,
                           hash_len=32, type=Type.ID, version=19)


def seal_wrap(version, epoch, vault_id, kind, secret, dek, m, t, p, created, salt, nonce):
    norm = "words" if kind == "recovery" else "nfc"
    kek = derive(normalize(norm, secret), salt, m, t, p)
    ct = AESGCM(kek).encrypt(nonce, dek, kek_wrap_aad(version, vault_id, kind, epoch))
    return {"alg": "argon2id", "mCostKib": m, "tCost": t, "pCost": p, "norm": norm, "salt": b64(salt),
            "nonce": b64(nonce), "ct": b64(ct), "createdAt": created}


def open_wrap(vault_id, kind, version, epoch, wrap, secret):
    kek = derive(normalize(wrap["norm"], secret), unb64(wrap["salt"]), wrap["mCostKib"], wrap["tCost"],
                 wrap["pCost"])
    return AESGCM(kek).decrypt(unb64(wrap["nonce"]), unb64(wrap["ct"]), kek_wrap_aad(version, vault_id, kind, epoch))


def fixed(tag, n):
    """Deterministic bytes for a vector: SHA-256 of a tag, repeated."""
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{tag}/{i}".encode()).digest()
        i += 1
    return out[:n]


def generate():
    vault_id = "0191d3a4-5b6c-7d8e-9f00-112233445566"
    item_id = "0191d3a4-aaaa-7bbb-8ccc-ddddeeeeffff"
    dek = fixed("dek", 32)
    vectors = {"vaultId": vault_id, "itemId": item_id, "dek": b64(dek)}

    vectors["aad"] = [
        {"name": "join empty and x", "hex": aad_join(b"", b"x").hex()},
        {"name": "item v/i", "hex": item_aad("v", "i").hex()},
        {"name": "item meta v/i", "hex": item_meta_aad("v", "i").hex()},
        {"name": "item meta", "hex": item_meta_aad(vault_id, item_id).hex()},
    ]

    block = {"v": 1, "keyCheck": key_check(vault_id, dek), "epoch": 1, "updatedAt": "2026-12-17T10:00:00Z",
             "wraps": {"recovery": {}, "pass": {"alg": "argon2id", "note": "line\nquote\"\u001f/\u00e9\u007f"}},
             "Bkey": [3, {"z": None, "a": True, "ab": False}], "a": -7}
    vectors["settingsBlock"] = block
    vectors["settingsBlockCanonical"] = canonical(block)
    vectors["settingsAadHex"] = settings_aad(vault_id, block).hex()

    item_data = {"title": "Bank \u00e9", "username": "ana", "password": "pa\"ss\nw\u001fd", "n": [1, -2, 0],
                 "passkeys": [], "nested": {"z": 1, "a": None}}
    item_env = seal(dek, fixed("item-nonce", 12), item_aad(vault_id, item_id), item_data)
    meta = {"type": "login", "name": "Bank \u00e9", "rev": 3, "createdAt": "2026-01-02T03:04:05Z",
            "sync": "sync", "favorite": False}
    padded_meta = pad(meta)
    meta_env = seal(dek, fixed("meta-nonce", 12), item_meta_aad(vault_id, item_id), padded_meta)
    settings = pad({"lockTimeoutSecs": 900, "theme": "dark"})
    settings_env = seal(dek, fixed("settings-nonce", 12), settings_aad(vault_id, block), settings)
    vectors["item"] = {"data": item_data, "compact": compact(item_data), **item_env}
    vectors["meta"] = {"value": meta, "padded": padded_meta, "paddedCompact": compact(padded_meta), **meta_env}
    vectors["settings"] = {"value": settings, **settings_env}
    vectors["itemPayload"] = compact({"v": 1, "n": item_env["n"], "c": item_env["c"], "mn": meta_env["n"],
                                      "mc": meta_env["c"]})
    vectors["metaPayload"] = compact({"v": 1, "kdf": block, "sn": settings_env["n"], "sc": settings_env["c"]})

    vectors["keyCheck"] = [
        {"vaultId": vault_id, "key": b64(dek), "check": key_check(vault_id, dek)},
        {"vaultId": "other", "key": b64(dek), "check": key_check("other", dek)},
        {"vaultId": "", "key": b64(bytes(32)), "check": key_check("", bytes(32))},
    ]

    wraps = []
    cases = [
        # version, epoch, kind, secret, m, t, p
        (1, 1, "pass", "correct horse battery staple \u00e9t\u00e9", 64, 2, 2),
        (1, 1, "pass", "caf\u00e9 au lait sans sucre", 256, 1, 4),
        (2, 3, "pass", "another long master passphrase", 64, 1, 1),
        (1, 1, "recovery", "  Abandon\tABILITY\nable  about above absent absorb abstract absurd abuse access accident",
         32, 3, 2),
        (2, 7, "recovery", "\u03a3\u039f\u03a6\u0399\u0391 ZEBRA zone", 16, 1, 2),
    ]
    for i, (version, epoch, kind, secret, m, t, p) in enumerate(cases):
        wrap = seal_wrap(version, epoch, vault_id, kind, secret, dek, m, t, p, "2026-12-17T10:00:0%dZ" % i,
                         fixed(f"salt{i}", 16), fixed(f"wnonce{i}", 12))
        kek = derive(normalize(wrap["norm"], secret), fixed(f"salt{i}", 16), m, t, p)
        wraps.append({"version": version, "epoch": epoch, "kind": kind, "secret": secret,
                      "normalized": normalize(wrap["norm"], secret), "kek": b64(kek), "wrap": wrap})
    vectors["wraps"] = wraps
    vectors["hmac"] = [
        {"key": b64(b"\x0b" * 20), "message": b64(b"Hi There"),
         "mac": b64(hmac.new(b"\x0b" * 20, b"Hi There", hashlib.sha256).digest())},
        {"key": b64(b"\xaa" * 131), "message": b64(b"Test Using Larger Than Block-Size Key - Hash Key First"),
         "mac": b64(hmac.new(b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First",
                             hashlib.sha256).digest())},
        {"key": b64(dek), "message": b64(b"zolvet-rekey-v1\x1fvault\x1f2"),
         "mac": b64(hmac.new(dek, b"zolvet-rekey-v1\x1fvault\x1f2", hashlib.sha256).digest())},
    ]
    return vectors


def verify(path):
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    failures = 0
    for case in cases:
        try:
            key = unb64(case["key"]) if "key" in case else None
            kind = case["type"]
            if kind in ("item", "meta", "settings"):
                if kind == "item":
                    aad = item_aad(case["vaultId"], case["itemId"])
                elif kind == "meta":
                    aad = item_meta_aad(case["vaultId"], case["itemId"])
                else:
                    aad = settings_aad(case["vaultId"], case["block"])
                plain = open_sealed(key, aad, case["n"], case["c"])
                assert plain == compact(case["expect"]).encode(), "plaintext differs from the compact text"
                if case.get("padded"):
                    assert len(plain) % 256 == 0, "padded plaintext is not a multiple of 256 bytes"
            elif kind == "wrap":
                dek = open_wrap(case["vaultId"], case["kind"], case["version"], case["epoch"], case["wrap"],
                                case["secret"])
                assert b64(dek) == case["dek"], "wrap holds another key"
                assert key_check(case["vaultId"], dek) == case["keyCheck"], "key check differs"
            else:
                raise AssertionError("unknown case type " + kind)
        except Exception as e:  # report every case, not only the first
            failures += 1
            print(f"FAIL {case.get('name', case['type'])}: {type(e).__name__}: {e}", file=sys.stderr)
    print(f"{len(cases) - failures} agreed, {failures} differed")
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "generate":
        out = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")
        with open(out, "w", encoding="utf-8") as f:
            json.dump(generate(), f, indent=1, ensure_ascii=False)
            f.write("\n")
        return 0
    if len(argv) == 3 and argv[1] == "verify":
        return verify(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
