#!/usr/bin/python3
"""Independent vectors for the re-key chain and the passkey record ids.

Computed with Debian's python3-cryptography (AES-256-GCM, HMAC-SHA-256) and
hashlib, without any of our C++ code.

  make_chain_vectors.py generate [OUT]   write the vector file (default:
                                         chain_vectors.json beside this
                                         script); fixed keys and nonces
  make_chain_vectors.py verify FILE      check what the C++ side built: a
                                         re-keyed block walks back to every
                                         older key, re-sealed items open with
                                         the new key and not with the old;
                                         exit status 0 when all agrees
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PREV_LABEL = b"zolvet-vault-prev-v1"
PROOF_LABEL = b"zolvet-rekey-v1"
PASSKEY_LABEL = b"zolvet-passkey-record-v1"
DEK_CHECK = b"zolvet-vault-dek-check-v1"
SEP = b"\x1f"
assert len(PREV_LABEL) == 20 and len(PROOF_LABEL) == 15 and len(PASSKEY_LABEL) == 24


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def fixed(tag, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{tag}/{i}".encode()).digest()
        i += 1
    return out[:n]


def key_check(vault_id, key):
    return b64(hashlib.sha256(DEK_CHECK + SEP + vault_id.encode() + SEP + key).digest())


def prev_key_aad(vault_id, frm, to):
    return SEP.join([PREV_LABEL, vault_id.encode(), str(frm).encode(), str(to).encode()])


def rekey_proof(older_key, vault_id, frm, epoch, check):
    msg = SEP.join([PROOF_LABEL, vault_id.encode(), str(frm).encode(), str(epoch).encode(), check.encode()])
    return b64(hmac.new(older_key, msg, hashlib.sha256).digest())


def passkey_record_id(login_id, credential_id):
    digest = bytearray(hashlib.sha256(PASSKEY_LABEL + b"\x00" + login_id.encode() + b"\x00"
                                      + credential_id.encode()).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x80
    digest[8] = (digest[8] & 0x3F) | 0x80
    h = digest.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def walk(vault_id, block, key):
    """The reference walk: [(epoch, key)] newest first, or raises."""
    if key_check(vault_id, key) != block["keyCheck"]:
        raise ValueError("rekey_wrong_key")
    epoch = block["epoch"] if block["v"] >= 2 else 1
    held = [(epoch, key)]
    while True:
        e, k = held[-1]
        rec = next((p for p in block.get("prev", []) if p["to"] == e), None)
        if rec is None:
            return held
        older = AESGCM(k).decrypt(unb64(rec["nonce"]), unb64(rec["ct"]), prev_key_aad(vault_id, rec["from"], rec["to"]))
        assert len(older) == 32 and rec["from"] < rec["to"]
        link = next(l for l in block["rekeyProof"] if l["from"] == rec["from"] and l["epoch"] == rec["to"])
        assert link["keyCheck"] == key_check(vault_id, k)
        assert link["proof"] == rekey_proof(older, vault_id, rec["from"], rec["to"], link["keyCheck"])
        held.append((rec["from"], older))


def generate():
    vault_id = "0191d3a4-5b6c-7d8e-9f00-112233445566"
    out = {"vaultId": vault_id}

    out["prevKeyAad"] = [
        {"vaultId": v, "from": f, "to": t, "hex": prev_key_aad(v, f, t).hex()}
        for v, f, t in [(vault_id, 3, 4), ("V", 0, 2), ("vault-\u00e9", 9, 10), ("", 18446744073709551614, 18446744073709551615)]
    ]

    proofs = []
    for i, (v, f, e) in enumerate([(vault_id, 1, 2), (vault_id, 9, 10), ("other-vault", 7, 8)]):
        older, newer = fixed(f"proof-older-{i}", 32), fixed(f"proof-newer-{i}", 32)
        check = key_check(v, newer)
        proofs.append({"vaultId": v, "olderKey": b64(older), "from": f, "epoch": e, "keyCheck": check,
                       "proof": rekey_proof(older, v, f, e, check)})
    out["rekeyProof"] = proofs

    out["passkeyRecordId"] = [
        {"loginId": l, "credentialId": c, "id": passkey_record_id(l, c)}
        for l, c in [("0191d3a4-aaaa-7bbb-8ccc-ddddeeeeffff", "AAECAwQFBgcICQoLDA0ODw"),
                     ("login-2", "AAECAwQFBgcICQoLDA0ODw"), ("l\u00f6gin", "x"), ("a", "")]
    ]

    # Three re-keys, epochs 1 -> 2 -> 3 -> 4, built as a re-key builds them.
    keys = {e: fixed(f"chain-key-{e}", 32) for e in range(1, 5)}
    prev, links = [], []
    for frm in range(1, 4):
        to = frm + 1
        nonce = fixed(f"prev-nonce-{frm}", 12)
        ct = AESGCM(keys[to]).encrypt(nonce, keys[frm], prev_key_aad(vault_id, frm, to))
        check = key_check(vault_id, keys[to])
        prev.append({"from": frm, "to": to, "nonce": b64(nonce), "ct": b64(ct), "at": f"2026-0{frm}-01T00:00:00Z"})
        links.append({"from": frm, "epoch": to, "keyCheck": check, "proof": rekey_proof(keys[frm], vault_id, frm, to, check)})
    block = {"v": 2, "keyCheck": key_check(vault_id, keys[4]), "epoch": 4, "updatedAt": "2026-03-01T00:00:00Z",
             "wraps": {}, "rekeyProof": links, "prev": prev}
    assert [e for e, _ in walk(vault_id, block, keys[4])] == [4, 3, 2, 1]
    out["chain"] = {"block": block, "keys": {str(e): b64(k) for e, k in keys.items()}}
    return out


def verify(path):
    with open(path, encoding="utf-8") as f:
        case = json.load(f)
    vault_id = case["vaultId"]
    block = case["block"]
    new_key = unb64(case["newKey"])
    held = walk(vault_id, block, new_key)
    expected = [(int(e), unb64(k)) for e, k in case["expectHeld"]]
    if held != expected:
        print("held keys differ", [e for e, _ in held], [e for e, _ in expected])
        return 1
    old_key = unb64(case["oldKey"])
    for item in case["items"]:
        payload = json.loads(item["payload"])
        data_aad = vault_id.encode() + SEP + item["id"].encode()
        meta_aad = data_aad + SEP + b"meta"
        data = json.loads(AESGCM(new_key).decrypt(unb64(payload["n"]), unb64(payload["c"]), data_aad))
        meta = json.loads(AESGCM(new_key).decrypt(unb64(payload["mn"]), unb64(payload["mc"]), meta_aad))
        if data != item["data"] or meta.get("name") != item["name"] or len(compact(meta).encode()) % 256:
            print("item differs", item["id"])
            return 1
        try:
            AESGCM(old_key).decrypt(unb64(payload["n"]), unb64(payload["c"]), data_aad)
            print("old key still opens", item["id"])
            return 1
        except Exception:
            pass
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "verify":
        sys.exit(verify(sys.argv[2]))
    if len(sys.argv) >= 2 and sys.argv[1] == "generate":
        target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "chain_vectors.json")
        with open(target, "w", encoding="utf-8") as f:
            json.dump(generate(), f, indent=1, ensure_ascii=False)
            f.write("\n")
        return
    print(__doc__)
    sys.exit(2)


if __name__ == "__main__":
    main()
