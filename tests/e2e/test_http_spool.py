"""Large bodies go to the account's spool folder and come back in chunks."""
import base64
from pathlib import Path

from http_fixtures import certs, echo, nginx, request, send  # noqa: F401

OUTSIDE = "Path is outside the allowed temp directory"


def spool_folder(host):
    return host.data_dir / "users" / "_local" / "temp" / "responses"


def read_all(host, path, length):
    data, offset, answers = b"", 0, []
    while True:
        chunk = host.call("read_file_chunk", {"path": path, "offset": offset, "length": length})
        assert list(chunk) == ["data_base64", "next_offset", "done"]
        answers.append(chunk)
        data += base64.b64decode(chunk["data_base64"])
        offset = chunk["next_offset"]
        if chunk["done"]:
            return data, answers


def test_body_over_four_mib_is_spooled_and_read_back_in_chunks(host, nginx):
    expected = (nginx.root / "big.bin").read_bytes()
    r = send(host, request(nginx.url("/big.bin")))
    assert r["size"] == 4 * 1024 * 1024 + 1 and r["data"] == "" and "data_base64" not in r
    assert r["temp_file_binary"] is True
    spooled = Path(r["temp_file"])
    assert spooled.parent == spool_folder(host) and spooled.name.startswith("response-")
    assert spooled.name.endswith(".tmp") and spooled.read_bytes() == expected
    # Private like the rest of the account's data, from the first spooled body on.
    assert spool_folder(host).stat().st_mode & 0o777 == 0o700
    assert (spool_folder(host).parent).stat().st_mode & 0o777 == 0o700
    assert spooled.stat().st_mode & 0o777 == 0o600

    data, answers = read_all(host, r["temp_file"], 10 * 1024 * 1024)
    assert data == expected
    assert [len(base64.b64decode(a["data_base64"])) for a in answers] == [2097152, 2097152, 1]
    assert [a["done"] for a in answers] == [False, False, True]

    at_end = host.call("read_file_chunk", {"path": r["temp_file"], "offset": len(expected) + 10, "length": 5})
    assert at_end == {"data_base64": "", "next_offset": len(expected) + 10, "done": True}
    assert host.call("read_file_chunk", {"path": r["temp_file"], "offset": 0, "length": 0}) == \
        {"data_base64": "", "next_offset": 0, "done": True}

    assert host.call("delete_temp_file", {"path": r["temp_file"]}) is None
    assert not spooled.exists()
    assert host.call("delete_temp_file", {"path": r["temp_file"]}) is None


def test_body_of_exactly_four_mib_stays_in_the_answer(host, nginx):
    r = send(host, request(nginx.url("/exact.bin")))
    assert r["temp_file"] is None and r["size"] == 4 * 1024 * 1024
    assert base64.b64decode(r["data_base64"]) == (nginx.root / "exact.bin").read_bytes()


def test_reads_and_deletions_stay_inside_the_spool_folder(host, nginx, tmp_path):
    r = send(host, request(nginx.url("/big.bin")))
    folder = spool_folder(host)
    beside = folder.parent / "note.txt"
    beside.write_text("not a spool file")
    sibling = folder.parent / "responses-old"
    sibling.mkdir()
    (sibling / "x.tmp").write_text("x")
    outside = tmp_path / "outside.txt"
    outside.write_text("secret")
    (folder / "link.tmp").symlink_to(outside)
    for path in [str(beside), str(sibling / "x.tmp"), str(folder / ".." / "note.txt"), str(outside),
                 str(folder / "link.tmp")]:
        assert host.error_of("read_file_chunk", {"path": path, "offset": 0, "length": 10}) == OUTSIDE, path
        assert host.error_of("delete_temp_file", {"path": path}) == OUTSIDE, path
    assert beside.exists() and outside.exists()
    assert host.error_of("delete_temp_file", {"path": str(folder)}) == OUTSIDE
    assert host.error_of("delete_temp_file", {"path": str(folder / ".." / "gone.tmp")}) == OUTSIDE
    assert host.call("delete_temp_file", {"path": str(folder / "never-there.tmp")}) is None
    missing = host.error_of("read_file_chunk", {"path": str(folder / "never-there.tmp"), "offset": 0, "length": 1})
    assert missing.startswith("Invalid path: ")
    assert host.error_of("read_file_chunk", {"path": r["temp_file"], "offset": -1, "length": 1}).startswith(
        "invalid args `offset` for command `read_file_chunk`: ")


def test_paths_before_anything_was_spooled(start_host, tmp_path):
    host = start_host(home=tmp_path / "fresh")
    err = host.error_of("delete_temp_file", {"path": str(tmp_path / "x.tmp")})
    assert err.startswith("Temp dir unavailable: ")
    err = host.error_of("read_file_chunk", {"path": str(tmp_path / "nothing.tmp"), "offset": 0, "length": 1})
    assert err.startswith("Invalid path: ")


def test_large_text_body_that_cannot_be_spooled_is_truncated(host, echo):
    # A file where the spool folder should be: the folder cannot be created.
    temp = host.data_dir / "users" / "_local" / "temp"
    temp.mkdir(parents=True)
    (temp / "responses").write_text("in the way")
    size = 5_000_000
    r = send(host, request(echo.url(f"/length?n={size}")))
    assert r["temp_file"] is None and r["size"] == size
    note = f"\n\n[--- Response truncated: showing first 4194304 of {size} bytes ---]"
    assert r["data"] == "x" * 4194304 + note


def test_a_link_where_a_spool_folder_belongs_is_never_followed(host, nginx, tmp_path):
    outside = tmp_path / "outside"
    (outside / "responses").mkdir(parents=True)
    precious = outside / "responses" / "response-1.tmp"
    precious.write_bytes(b"precious")
    account = host.data_dir / "users" / "_local"
    account.mkdir(parents=True, exist_ok=True)
    (account / "temp").symlink_to(outside)
    link = "Temp dir unavailable: Too many levels of symbolic links"
    through = str(spool_folder(host) / "response-1.tmp")
    for path in (through, str(precious)):
        assert host.error_of("delete_temp_file", {"path": path}) == link
        assert host.error_of("read_file_chunk", {"path": path, "offset": 0, "length": 8}) == link
    assert precious.read_bytes() == b"precious"
    # A large body is kept in memory rather than spooled through the link.
    r = send(host, request(nginx.url("/big.bin")))
    assert r["temp_file"] is None
    assert sorted(p.name for p in (outside / "responses").iterdir()) == ["response-1.tmp"]
