"""Multipart bodies: only files picked with the file picker are read."""
import base64
import json

from http_fixtures import echo, request, send, send_error  # noqa: F401

REFUSAL = ('Refusing to upload "{}": this file was not chosen with the file picker in this session. Paths that '
           "arrive inside an imported or shared collection are never read from disk \u2014 open the request's Body "
           "tab and pick the file yourself.")


def parts_of(answer):
    return json.loads(answer["data"])["parts"]


def test_unregistered_file_is_refused_and_registered_one_is_sent(host, echo, tmp_path):
    picked = tmp_path / "report.csv"
    picked.write_bytes(b"a,b\n1,2\n")
    form = [{"name": "upload", "file_path": str(picked), "file_name": "ignored.txt"}]
    assert send_error(host, request(echo.url("/echo"), "POST", multipart=form)) == REFUSAL.format(picked)

    assert host.call("register_upload_path", {"path": str(picked)}) == str(picked)
    # The same file by another spelling is one entry.
    assert host.call("register_upload_path", {"path": str(tmp_path / "." / "report.csv")}) == str(picked)
    other_spelling = [{"name": "upload", "file_path": str(tmp_path / "sub" / ".." / "report.csv"),
                       "file_name": "ignored.txt"}]
    (tmp_path / "sub").mkdir()
    parts = parts_of(send(host, request(echo.url("/echo"), "POST", multipart=other_spelling)))
    assert parts == [{"name": "upload", "filename": "report.csv", "content_type": None,
                      "data_base64": base64.b64encode(b"a,b\n1,2\n").decode()}]


def test_registration_errors(host, tmp_path):
    assert host.error_of("register_upload_path", {"path": str(tmp_path)}) == f"Not a file: {tmp_path}"
    missing = str(tmp_path / "missing.bin")
    assert host.error_of("register_upload_path", {"path": missing}).startswith(f"Invalid upload path {missing}: ")


def test_form_parts_in_order(host, echo):
    form = [
        {"name": "note", "text": "hello"},
        {"name": "blob", "file_bytes": base64.b64encode(b"\x00\x01binary").decode(), "file_name": "b.png"},
        {"name": "anon", "file_bytes": base64.b64encode(b"x").decode()},
        {"name": "empty-bytes", "file_bytes": "", "text": "fallback"},
        {"name": "nothing"},
    ]
    parts = parts_of(send(host, request(echo.url("/echo"), "POST", multipart=form, body="ignored")))
    assert [(p["name"], p["filename"], base64.b64decode(p["data_base64"])) for p in parts] == [
        ("note", None, b"hello"), ("blob", "b.png", b"\x00\x01binary"), ("anon", "file", b"x"),
        ("empty-bytes", None, b"fallback")]
    assert all(p["content_type"] is None for p in parts)  # no part carries a type of its own
    empty = json.loads(send(host, request(echo.url("/echo"), "POST", multipart=[]))["data"])
    assert empty["headers"]["content-type"].startswith("multipart/form-data; boundary=")
    err = send_error(host, request(echo.url("/echo"), "POST", multipart=[{"name": "a", "file_bytes": "a b="}]))
    assert err.startswith("Failed to decode attachment bytes: ")
