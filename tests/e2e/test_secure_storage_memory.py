"""Secure-storage values after a read and a lock, through zolvet-host: the
running host's memory (what a core dump would hold) has no copy of a value
it read from the vault, short values (kept inside a string object) included."""
import random
import string

from test_ssh_key_memory import resident_chunks
from vault_fixtures import PASSPHRASE, bootstrap


def copies(pid, values):
    found = dict.fromkeys(values, 0)
    for chunk in resident_chunks(pid):
        for value in values:
            found[value] += chunk.count(value.encode())
    return found


def test_values_read_leave_no_copy_once_the_vault_locks(start_host, tmp_path):
    rng = random.Random()
    # Short ones fit a string object's own storage; the longest does not.
    values = {f"k{n}": "".join(rng.choice(string.ascii_letters) for _ in range(n)) for n in (8, 14, 15, 40)}
    home = tmp_path / "home"
    # Stored by another run: the host under test learns them only from the vault.
    first = start_host(home=home)
    bootstrap(first)
    first.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    for key, value in values.items():
        first.call("secure_storage_set", {"extensionId": "ext", "key": key, "value": value})
    assert first.close() == 0

    host = start_host(home=home)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    for key, value in values.items():
        assert host.call("secure_storage_get", {"extensionId": "ext", "key": key}) == value
    # Values this run stores itself, read back.
    written = {f"w{n}": "".join(rng.choice(string.ascii_letters) for _ in range(n)) for n in (8, 14, 15, 40)}
    for key, value in written.items():
        host.call("secure_storage_set", {"extensionId": "ext", "key": key, "value": value})
        assert host.call("secure_storage_get", {"extensionId": "ext", "key": key}) == value
    host.call("vault_lock")
    every = [*values.values(), *written.values()]
    assert copies(host.proc.pid, every) == dict.fromkeys(every, 0)
