"""A saved connection's private key after vault_lock, through zolvet-host
against OpenSSH's sshd: the running host's memory (what a core dump would
hold) has no line of the key's text once the vault is locked."""

from ftp_fixtures import SSH_USER, accept_next_prompt, sshd  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap


def key_lines(key_text):
    """The key's Base64 lines but the first, which every key of its type shares."""
    return [line.encode() for line in key_text.splitlines() if line and not line.startswith("-----")][1:]


PAGE = 4096
# AddressSanitizer's shadow and its gap: only shadow bytes, never data (and
# terabytes of address space); no mapping of an uninstrumented process sits there.
SHADOW = (0x00007fff8000, 0x10007fff8000)


def resident_chunks(pid):
    """The process's readable memory that is resident, page run by page run:
    what a core dump holds, without writing one (an ASan process's dump
    takes gigabytes of disk)."""
    with open(f"/proc/{pid}/maps") as f:
        ranges = []
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if fields[1][0] != "r" or name in ("[vvar]", "[vsyscall]"):
                continue
            if start >= SHADOW[0] and end <= SHADOW[1]:
                continue
            ranges.append((start, end))
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end in ranges:
            page = start // PAGE
            while page < end // PAGE:
                count = min(end // PAGE - page, 1 << 16)
                pagemap.seek(page * 8)
                entries = pagemap.read(count * 8)
                run = None
                for i in range(len(entries) // 8 + 1):
                    present = i < len(entries) // 8 and entries[i * 8 + 7] & 0x80
                    if present and run is None:
                        run = i
                    elif not present and run is not None:
                        try:
                            mem.seek((page + run) * PAGE)
                            yield mem.read((i - run) * PAGE)
                        except OSError:
                            pass
                        run = None
                page += count


def copies_in_memory(pid, lines):
    found = {line[:12].decode() + "...": 0 for line in lines}
    for chunk in resident_chunks(pid):
        for line in lines:
            found[line[:12].decode() + "..."] += chunk.count(line)
    return found


# The SSH layer's copies (its key buffer, libssh2's own) are wiped as they
# go; the program wipes every other freed block, the JSON reader's included.
def test_no_copy_of_a_saved_key_after_lock(tmp_path, start_host, sshd):  # noqa: F811
    home = tmp_path / "home"
    home.mkdir()
    # Saved by an earlier run, with its host key trusted there.
    first = start_host(home=home)
    bootstrap(first)
    first.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    item = first.call("vault_put_item", {"item": {"type": "sftp", "name": "c", "data": {
        "host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}}})["id"]
    call = first.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
    accept_next_prompt(first, sshd)
    first.call("ssh_term_close", {"termId": first.answer(call)["ok"]["termId"]})
    assert first.close() == 0

    host = start_host(home=home)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    out = host.call("ssh_term_exec", {"connId": item, "command": "echo ran"}, timeout=60)
    assert out["stdout"] == "ran\n"
    host.call("vault_lock")
    found = copies_in_memory(host.proc.pid, key_lines(sshd.key))
    assert sum(found.values()) == 0, found
