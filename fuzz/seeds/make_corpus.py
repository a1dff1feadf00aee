#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are drawn from the unit and end-to-end tests' fixtures, from what
the real peers (OpenSSH, proftpd, git, PostgreSQL, the browsers) answer and
from the hostile cases the tests build. Files already in a corpus are kept;
a seed is written under its label, so running this again changes nothing.
    python3 fuzz/seeds/make_corpus.py [target ...]
"""
import base64
import gzip
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(os.path.dirname(HERE), "corpus")
SEEDS = {}


def b(value):
    return value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")


def add(target, label, data):
    SEEDS.setdefault(target, []).append((label, b(data)))


def each(target, pairs):
    for label, data in pairs:
        add(target, label, data)


def js(value):
    return json.dumps(value, separators=(",", ":"))


def brotli(data):
    return subprocess.run(["brotli", "-c"], input=data, capture_output=True, check=True).stdout


def gz(data, level=9):
    return gzip.compress(data, level, mtime=0)


def deflate_raw(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# --- account_files: device.json and the .keyparams sidecar ---------------
SIDECAR = {"version": 1, "kdf": {"m_cost_kib": 65536, "t_cost": 3, "p_cost": 1}, "pass_salt": "00ff",
           "recovery_salt": "00ff", "wrapped_by_password": "AAAA", "wrapped_by_recovery": "AAAA"}
each("account_files", [
    ("device_empty_object", "{}"),
    ("device_null_id", '{"lastUserId":null}'),
    ("device_number_id", '{"lastUserId":42}'),
    ("device_uuid", '{"lastUserId":"0191d3a4-5b6c-4d8e-9f00-112233445566"}'),
    ("device_dotdot", '{"lastUserId":".."}'),
    ("device_backslash", '{"lastUserId":"a\\\\b"}'),
    ("device_nul", '{"lastUserId":"a\\u0000b"}'),
    ("device_long_id", js({"lastUserId": "u" * 300})),
    ("device_extra_members", '{"lastUserId":"acct1","deviceId":"d1","createdAt":"2026-01-01T00:00:00Z"}'),
    ("device_duplicate", '{"lastUserId":"a","lastUserId":"b"}'),
    ("device_array", '["acct1"]'),
    ("device_truncated", '{"lastUserId":"acc'),
    ("device_bom", b"\xef\xbb\xbf" + b'{"lastUserId":"acct1"}'),
    ("device_latin1", b'{"lastUserId":"caf\xe9"}'),
    ("sidecar_compact", js(SIDECAR)),
    ("sidecar_version_2", js(dict(SIDECAR, version=2))),
    ("sidecar_no_kdf", js({k: v for k, v in SIDECAR.items() if k != "kdf"})),
    ("sidecar_huge_cost", js(dict(SIDECAR, kdf={"m_cost_kib": 4294967295, "t_cost": 0, "p_cost": 255}))),
    ("sidecar_odd_salt", js(dict(SIDECAR, pass_salt="0g", recovery_salt="0"))),
    ("sidecar_strings", js(dict(SIDECAR, kdf={"m_cost_kib": "65536", "t_cost": 3.5, "p_cost": -1}))),
    ("empty", ""),
])

# --- agent_capture: the first byte is the read size -------------------------
OSC_A = "\x1b]7771;A;m\x07"
OSC_Z = "\x1b]7771;Z;m;{}\x07"
P133 = "\x1b]133;A\x07"
for i, (label, text) in enumerate([
    ("exit_zero", OSC_A + "ok\r\n" + OSC_Z.format(0)),
    ("exit_127", OSC_A + "bash: nope: command not found\r\n" + OSC_Z.format(127)),
    ("exit_negative", OSC_A + "x" + OSC_Z.format(-1)),
    ("exit_huge", OSC_A + "x" + OSC_Z.format(99999999999999999999)),
    ("exit_not_number", OSC_A + "x" + OSC_Z.format("abc")),
    ("over_limit", OSC_A + "y" * 200 + OSC_Z.format(0)),
    ("utf8_output", OSC_A + "café ☃ 😀\r\n" + OSC_Z.format(0)),
    ("invalid_utf8", "\x1b]7771;A;m\x07\udcff\udcfe\r\n\x1b]7771;Z;m;0\x07"),
    ("st_terminator", "\x1b]7771;A;m\x1b\\out\x1b]7771;Z;m;3\x1b\\"),
    ("other_marker", "\x1b]7771;A;other\x07hidden\x1b]7771;Z;other;0\x07"),
    ("two_results", OSC_A + "a" + OSC_Z.format(1) + OSC_A + "b" + OSC_Z.format(2)),
    ("end_without_start", "noise" + OSC_Z.format(0)),
    ("colours", OSC_A + "\x1b[1;32mgreen\x1b[0m \x1b[38;5;196mred\x1b[m" + OSC_Z.format(0)),
    ("cursor_moves", OSC_A + "50%\r75%\r100%\x1b[2K\x1b[1Adone" + OSC_Z.format(0)),
    ("unterminated_osc", OSC_A + "\x1b]0;title without end" + "z" * 40),
    ("prompt_then_run", P133 + "$ " + OSC_A + "ls\r\nfile\r\n" + OSC_Z.format(0) + P133),
    ("cut_marker", "\x1b]7771;"),
    ("bell_only", "\x07\x07\x07"),
    ("nul_bytes", OSC_A + "a\x00b\x00" + OSC_Z.format(0)),
    ("crlf_only", OSC_A + "\r\n" * 30 + OSC_Z.format(0)),
    ("interrupted", OSC_A + "partial^C\r\n\x1b]133;A;m\x07zolvet$ "),
    ("prompt_mark_printed", OSC_A + "before" + P133 + "after\r\n" + OSC_Z.format(0)),
]):
    add("agent_capture", label, bytes([i * 7 % 16]) + b(text))

# --- base64 ------------------------------------------------------------------
for label, raw in [("empty", b""), ("one", b"f"), ("two", b"fo"), ("three", b"foo"), ("zeros", b"\0" * 9),
                   ("high", bytes(range(250, 256))), ("all_bytes", bytes(range(64))), ("text", b"hello world")]:
    add("base64", label + "_std", base64.b64encode(raw))
    add("base64", label + "_url", base64.urlsafe_b64encode(raw).rstrip(b"="))
each("base64", [("bad_padding", "Zg=a"), ("extra_padding", "Zg==="), ("whitespace", "Zm9v\nYmFy"),
                ("non_canonical", "Zh=="), ("mixed_alphabets", "+/-_")])

# --- call_request: calls from the page or the host's input -------------------
each("call_request", [
    ("plain", '{"id":1,"cmd":"vault_status","args":{}}'),
    ("string_id", '{"id":"abc","cmd":"db_query","args":{"connId":"c1","sql":"SELECT 1"}}'),
    ("no_args", '{"id":2,"cmd":"app_version"}'),
    ("args_null", '{"id":3,"cmd":"x","args":null}'),
    ("args_array", '{"id":4,"cmd":"x","args":[1,2]}'),
    ("cmd_number", '{"id":5,"cmd":7,"args":{}}'),
    ("cmd_missing", '{"id":6,"args":{}}'),
    ("id_object", '{"id":{"a":1},"cmd":"x"}'),
    ("id_float", '{"id":1.5e300,"cmd":"x"}'),
    ("nested_deep", '{"id":7,"cmd":"x","args":{"a":' + "[" * 200 + "]" * 200 + "}}"),
    ("big_string", js({"id": 8, "cmd": "http_send", "args": {"body": "x" * 2000}})),
    ("escapes", '{"id":9,"cmd":"x","args":{"t":"\\t\\n\\r\\b\\f\\/\\\\\\""}}'),
    ("lone_low_surrogate", '{"id":10,"cmd":"x","args":{"s":"\\udc00"}}'),
    ("trailing_garbage", '{"id":11,"cmd":"x"} x'),
    ("not_object", '[1,"cmd"]'),
    ("invalid_utf8", b'{"id":12,"cmd":"x","args":{"s":"\xff"}}'),
    ("bom", b"\xef\xbb\xbf" + b'{"id":13,"cmd":"x"}'),
    ("ai_key", '{"id":14,"cmd":"ai_chat","args":{"apiKey":"sk-abc","messages":[{"role":"user","content":"hi"}]}}'),
    ("unread_member_bad", '{"id":15,"cmd":"x","args":{},"zz":nul}'),
    ("unread_member_bytes", b'{"id":16,"cmd":"x","args":{},"zz":"\xff"}'),
    ("id_unreadable", '{"id":5x,"cmd":"x","args":{}}'),
    ("wide_args", js({"id": 17, "cmd": "x", "args": {f"m{i}": i for i in range(500)}})),
])

# --- content_decoder: choice byte (encodings, cut, room), then the body -----
TEXT = b"".join(b"line %d of a JSON body {\"k\":[1,2,3]}\n" % i for i in range(60))
CONTENT_DECODER = [
    (0, "gzip_small_steps", gz(TEXT)),
    (0 | 7 << 3 | 3 << 6, "gzip_big_room", gz(TEXT)),
    (5, "gzip_member_twice", gz(b"one\n") + gz(b"two\n")),
    (1, "deflate_zlib_steps", zlib.compress(TEXT)),
    (1 | 2 << 3, "deflate_raw_cut", deflate_raw(TEXT)),
    (6, "deflate_empty", zlib.compress(b"")),
    (2, "br_text", brotli(TEXT)),
    (2 | 1 << 6, "br_room", brotli(b"\0" * 100000)),
    (7, "br_truncated", brotli(TEXT)[:40]),
    (3, "gzip_then_br", brotli(gz(TEXT))),
    (4, "br_deflate_gzip", gz(zlib.compress(brotli(TEXT)))),
    (0, "gzip_bad_crc", gz(TEXT)[:-8] + b"\0" * 8),
    (1, "deflate_garbage", b"\x78\x9c" + b"\xff" * 30),
    (2, "br_garbage", b"\x8b" + bytes(range(40))),
    (0, "not_gzip", b"plain text that was never compressed"),
]
for choice, label, body in CONTENT_DECODER:
    add("content_decoder", label, bytes([choice]) + body)

# --- db_cells: a byte choosing the types, then the value --------------------
PG = ["BOOL", "INT2", "INT4", "INT8", "OID", "FLOAT4", "FLOAT8", "NUMERIC", "DATE", "TIME", "TIMESTAMP",
      "TIMESTAMPTZ", "JSON", "JSONB", "UUID", "BYTEA", "INT2[]", "INT4[]", "INT8[]", "TEXT[]", "NAME[]",
      "BPCHAR[]", "VARCHAR[]", "TEXT", "INTERVAL", "MOOD"]
for pg, label, value in [
    ("BOOL", "bool_t", b"t"), ("BOOL", "bool_binary", b"\x01"), ("INT2", "int2_min", b"-32768"),
    ("INT4", "int4_binary", struct.pack(">i", -7)), ("INT8", "int8_max", b"9223372036854775807"),
    ("OID", "oid", b"4294967295"), ("FLOAT4", "float4_nan", b"NaN"), ("FLOAT8", "float8_inf", b"-Infinity"),
    ("FLOAT8", "float8_binary", struct.pack(">d", 1e308)), ("NUMERIC", "numeric_nan", b"NaN"),
    ("NUMERIC", "numeric_long", b"-" + b"9" * 200 + b"." + b"1" * 50),
    ("NUMERIC", "numeric_binary", struct.pack(">hhhh", 2, 0, 0, 2) + struct.pack(">hh", 12, 3400)),
    ("DATE", "date_bc", b"0044-03-15 BC"), ("DATE", "date_binary", struct.pack(">i", -2147483648)),
    ("TIME", "time_frac", b"23:59:60.999999"), ("TIMESTAMP", "timestamp_infinity", b"infinity"),
    ("TIMESTAMPTZ", "timestamptz_binary", struct.pack(">q", 9223372036854775807)),
    ("JSON", "json_text", b'{"a":[1,"\\u00e9"]}'), ("JSONB", "jsonb_binary", b"\x01" + b'{"k": 1}'),
    ("JSONB", "jsonb_bad_version", b"\x02{}"), ("UUID", "uuid_text", b"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
    ("UUID", "uuid_binary", bytes(range(16))), ("BYTEA", "bytea_escape", b"\\000\\377ab\\\\"),
    ("INT4[]", "int4_array_nested", b"{{1,2},{3,NULL}}"),
    ("INT8[]", "int8_array_binary", struct.pack(">iiiii", 1, 0, 20, 2, 1) + struct.pack(">iq", 8, 5) +
     struct.pack(">i", -1)),
    ("TEXT[]", "text_array_quotes", b'{"a\\"b","c,d",NULL,"NULL",""}'), ("NAME[]", "name_array_empty", b"{}"),
    ("BPCHAR[]", "bpchar_array", b'{"ab  ",c}'), ("VARCHAR[]", "varchar_unclosed", b'{"a,b'),
    ("TEXT", "text_latin1", b"caf\xe9"), ("INTERVAL", "interval", b"1 year 2 mons -3 days 04:05:06.7"),
    ("INTERVAL", "interval_binary", struct.pack(">qii", -1, 30, 12)), ("MOOD", "enum_value", b"happy"),
]:
    add("db_cells", label, bytes([PG.index(pg)]) + value)

# --- git_clone_url: the clone URL rules and user-info stripping -------------
each("git_clone_url", [
    ("https", "https://github.example/acme/app.git"),
    ("https_userinfo", "https://user:tok3n@git.example/acme/app.git"),
    ("https_user_only", "https://user@git.example/acme/app"),
    ("http", "http://127.0.0.1:8080/repo.git"),
    ("ssh_url", "ssh://git@git.example:2222/acme/app.git"),
    ("ssh_ipv6", "ssh://git@[::1]:22/srv/git/app.git"),
    ("scp", "git@git.example:acme/app.git"),
    ("file", "file:///srv/git/app.git"),
    ("local_path", "/srv/git/app.git"),
    ("ext_transport", "ext::sh -c touch% /tmp/pwned"),
    ("option_injection", "--upload-pack=touch /tmp/x"),
    ("dash_host", "ssh://-oProxyCommand=x/y"),
    ("spaces", "  https://git.example/a.git \t"),
    ("unicode_space", "\u2003https://git.example/a.git\u3000"),
    ("newline", "https://git.example/a.git\nhttps://evil.example/"),
    ("empty", ""),
    ("only_scheme", "https://"),
    ("percent_userinfo", "https://us%40er:p%3Ass@git.example/r"),
    ("at_in_path", "https://git.example/a@b/r.git"),
    ("nul", "https://git.example/\0x"),
    ("long", "https://git.example/" + "a/" * 600),
    ("ftp_scheme", "ftp://git.example/r.git"),
])

# --- git_commit_message: summary and body -----------------------------------
each("git_commit_message", [
    ("one_line", "Fix the listing's sort order"),
    ("summary_body", "Add tunnels\n\nThe relay now streams chunks.\nSecond line.\n"),
    ("crlf", "Summary\r\n\r\nBody line\r\n"),
    ("leading_blank", "\n\n\nSummary after blanks\nbody"),
    ("trailing_spaces", "Summary   \n   \nbody   "),
    ("long_summary", "s" * 700),
    ("long_body", "Summary\n\n" + "b" * 5000),
    ("wide_chars", "Résumé ☃ 😀\n\n日本語の本文"),
    ("invalid_utf8", b"Fix \xff\xfe bytes\n\nbody \xc3"),
    ("cut_at_cap", "\u00e9" * 499 + "😀😀"),
    ("only_newlines", "\n\n\n\n"),
    ("empty", ""),
    ("tabs", "\tindented\tsummary\n\n\tbody"),
    ("nul", "sum\0mary\n\nbo\0dy"),
    ("lone_cr", "a\rb\rc"),
    ("signed_off", "Change\n\nSigned-off-by: A <a@x.test>\nCo-authored-by: B <b@x.test>\n"),
    ("surrogate_bytes", b"\xed\xa0\x80 summary"),
    ("overlong", b"\xc0\xaf summary"),
    ("combining", "e\u0301" * 600),
    ("comment_lines", "# comment\nSummary\n# another"),
])

# --- git_index_key: index keys and conflict resolutions ---------------------
each("git_index_key", [
    ("nested", "src/lib/a.cpp"), ("dotdot", "a/../../b"), ("absolute", "/etc/passwd"),
    ("backslash", "a\\b.txt"), ("git_dir", ".git/config"), ("git_dir_case", ".GIT/hooks/post-checkout"),
    ("colon", "C:/x"), ("trailing_slash", "dir/"), ("double_slash", "a//b"), ("dot", "./a"),
    ("unicode", "docs/résumé.md"), ("long_name", "n" * 190), ("link_deeper", "link/a/b"),
    ("resolution_remote", '{"path":"a.txt","side":"remote"}'), ("resolution_both", '{"path":"a.txt","side":"both"}'),
    ("resolution_bad_side", '{"path":"a.txt","side":"theirs"}'), ("resolution_array", '["a.txt","remote"]'),
    ("resolution_nul", '{"path":"a\\u0000b","side":"local"}'), ("resolution_extra", '{"path":"x","side":"local","z":1}'),
    ("nul_key", "a\0b"),
])

# --- git_repo_path: paths relative to a repository --------------------------
each("git_repo_path", [
    ("plain", "README.md"), ("nested", "src/app/main.cpp"), ("absolute", "/abs/path"), ("backslash_abs", "\\x"),
    ("dotdot_start", "../x"), ("dotdot_end", "a/.."), ("dotdot_middle", "a/../b"), ("dotdot_name", "a/..b/c"),
    ("colon", "a:b"), ("unicode_spaces", "\u00a0\u2028notes.md\u3000"), ("only_space", " \t "), ("empty", ""),
    ("dot", "."), ("invalid_utf8", b"a\xff/b"), ("nbsp_inside", "a\u00a0b"), ("mixed_slashes", "a\\b/c"),
    ("bad_lead", b"\xe2\x80 x"), ("long", "d/" * 500 + "f"),
])

# --- git_url: the SSH host and port of a remote URL -------------------------
each("git_url", [
    ("ssh_port", "ssh://git@host:2222/r.git"), ("ssh_no_user", "ssh://host/r"), ("ssh_bad_port", "ssh://h:99999/r"),
    ("ssh_plus_port", "ssh://h:+22/r"), ("ssh_empty_port", "ssh://h:/r"), ("ssh_ipv6_open", "ssh://[::1/r"),
    ("ssh_two_at", "ssh://a@b@host/r"), ("scp_no_user", "host:path/r.git"), ("scp_empty_host", ":path"),
    ("scp_at_only", "@:r"), ("windows_path", "C:\\repo"), ("git_scheme", "git://host/r"), ("file", "file:///r"),
    ("spaces", "  ssh://h/r  "), ("unicode_space", "\u2002git@h:r\u2002"), ("no_colon", "relative/path"),
    ("ipv6_scp", "git@[::1]:r.git"), ("ssh_port_0", "ssh://h:0/r"),
])


# --- protobuf writing, enough for descriptor files --------------------------
def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_len(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + b(data)


def pb_int(field, n):
    return varint(field << 3) + varint(n)


def pb_field(name, number, ftype, label=1, type_name=None):
    out = pb_len(1, name) + pb_int(3, number) + pb_int(4, label) + pb_int(5, ftype)
    if type_name:
        out += pb_len(6, type_name)
    return out


def pb_message(name, fields=(), nested=()):
    return pb_len(1, name) + b"".join(pb_len(2, f) for f in fields) + b"".join(pb_len(3, n) for n in nested)


def pb_service(name, methods):
    out = pb_len(1, name)
    for m, i, o, cs, ss in methods:
        body = pb_len(1, m) + pb_len(2, i) + pb_len(3, o)
        if cs:
            body += pb_int(5, 1)
        if ss:
            body += pb_int(6, 1)
        out += pb_len(2, body)
    return out


def pb_file(name, package=None, deps=(), messages=(), enums=(), services=(), syntax="proto3"):
    out = pb_len(1, name)
    if package:
        out += pb_len(2, package)
    out += b"".join(pb_len(3, d) for d in deps) + b"".join(pb_len(4, m) for m in messages)
    out += b"".join(pb_len(5, e) for e in enums) + b"".join(pb_len(6, s) for s in services)
    if syntax:
        out += pb_len(12, syntax)
    return out


def pb_enum(name, values):
    return pb_len(1, name) + b"".join(pb_len(2, pb_len(1, v) + pb_int(2, n)) for v, n in values)


def chunks(*files):
    return b"".join(struct.pack(">H", len(f)) + f for f in files)


STR, INT32, INT64, BOOL, MSG, BYTES, ENUM, DOUBLE = 9, 5, 3, 8, 11, 12, 14, 1
REQ = pb_message("Req", [pb_field("name", 1, STR), pb_field("n", 2, INT32)])
REP = pb_message("Rep", [pb_field("text", 1, STR, 3), pb_field("ok", 2, BOOL)])
SVC = pb_service("Greeter", [("Hello", ".demo.Req", ".demo.Rep", False, False),
                             ("Stream", ".demo.Req", ".demo.Rep", True, True)])
DEMO = pb_file("demo.proto", "demo", messages=[REQ, REP], services=[SVC])
each("grpc_reflection", [
    ("one_file", chunks(DEMO)),
    ("proto2", chunks(pb_file("p2.proto", "p", messages=[pb_message("M", [pb_field("a", 1, INT64, 2)])],
                              syntax="proto2"))),
    ("no_syntax", chunks(pb_file("n.proto", "n", messages=[REQ], syntax=None))),
    ("import_first", chunks(pb_file("b.proto", "demo", deps=["a.proto"],
                                    messages=[pb_message("B", [pb_field("a", 1, MSG, 1, ".demo.A")])]),
                            pb_file("a.proto", "demo", messages=[pb_message("A", [pb_field("x", 1, STR)])]))),
    ("import_cycle", chunks(pb_file("x.proto", "c", deps=["y.proto"]), pb_file("y.proto", "c", deps=["x.proto"]))),
    ("well_known", chunks(pb_file("t.proto", "t", deps=["google/protobuf/timestamp.proto"],
                                  messages=[pb_message("T", [pb_field("at", 1, MSG, 1,
                                                                      ".google.protobuf.Timestamp")])]))),
    ("altered_well_known", chunks(pb_file("google/protobuf/empty.proto", "google.protobuf",
                                          messages=[pb_message("Empty", [pb_field("x", 1, STR)])]))),
    ("duplicate_file", chunks(DEMO, DEMO)),
    ("unknown_type", chunks(pb_file("u.proto", "u", messages=[pb_message("U", [pb_field("v", 1, MSG, 1, ".u.Nope")])]))),
    ("field_number_zero", chunks(pb_file("z.proto", "z", messages=[pb_message("Z", [pb_field("v", 0, STR)])]))),
    ("field_number_huge", chunks(pb_file("h.proto", "h", messages=[pb_message("H", [pb_field("v", 536870912, STR)])]))),
    ("enum", chunks(pb_file("e.proto", "e", enums=[pb_enum("Mood", [("MOOD_UNKNOWN", 0), ("HAPPY", 1)])],
                            messages=[pb_message("E", [pb_field("m", 1, ENUM, 1, ".e.Mood")])]))),
    ("nested", chunks(pb_file("nest.proto", "nest", messages=[pb_message("Outer", [pb_field("i", 1, MSG, 1, ".nest.Outer.Inner")],
                                                                        [pb_message("Inner", [pb_field("d", 1, DOUBLE)])])]))),
    ("empty_chunk", chunks(b"", DEMO)),
    ("garbage", chunks(bytes(range(256)))),
    ("truncated", chunks(DEMO)[:-7]),
    ("length_past_end", b"\xff\xff" + DEMO),
    ("many_small", chunks(*[pb_file("f%d.proto" % i, "m") for i in range(70)])),
    ("empty_name", chunks(pb_file("", "x", messages=[REQ]))),
    ("service_unknown_input", chunks(pb_file("s.proto", "s", services=[pb_service("S", [("M", ".s.Missing", ".s.Missing", 0, 0)])]))),
])

# --- grpc_proto: .proto files the user picks ---------------------------------
each("grpc_proto", [
    ("streaming.proto", 'syntax = "proto3";\npackage s;\nmessage R { string q = 1; }\nservice S {\n'
                        '  rpc Up(stream R) returns (R);\n  rpc Down(R) returns (stream R);\n  rpc Both(stream R) returns (stream R);\n}\n'),
    ("map_fields.proto", 'syntax = "proto3";\nmessage M { map<string, int64> counts = 1; map<int32, M> children = 2; }\n'),
    ("oneof.proto", 'syntax = "proto3";\nmessage O { oneof v { string s = 1; int32 i = 2; bytes b = 3; } }\n'),
    ("enum_alias.proto", 'syntax = "proto3";\nenum E { option allow_alias = true; A = 0; B = 0; }\nmessage M { E e = 1; }\n'),
    ("proto2_defaults.proto", 'syntax = "proto2";\nmessage D { optional int32 n = 1 [default = -5]; optional string s = 2 [default = "x\\"y"]; extensions 100 to 199; }\n'),
    ("imports_missing.proto", 'syntax = "proto3";\nimport "nowhere/missing.proto";\nmessage M { missing.T t = 1; }\n'),
    ("wkt.proto", 'syntax = "proto3";\nimport "google/protobuf/any.proto";\nimport "google/protobuf/duration.proto";\n'
                  'import "google/protobuf/wrappers.proto";\nmessage W { google.protobuf.Any a = 1; google.protobuf.Duration d = 2; google.protobuf.StringValue s = 3; }\n'),
    ("reserved.proto", 'syntax = "proto3";\nmessage R { reserved 2, 15, 9 to 11; reserved "foo"; int32 a = 1; }\n'),
    ("syntax_error.proto", 'syntax = "proto3";\nmessage { int32 = ; }\n'),
    ("duplicate_number.proto", 'syntax = "proto3";\nmessage D { int32 a = 1; int32 b = 1; }\n'),
    ("unknown_syntax.proto", 'syntax = "proto4";\nmessage M {}\n'),
    ("edition.proto", 'edition = "2023";\nmessage M { int32 a = 1; }\n'),
    ("comments.proto", '// leading\n/* block */ syntax = "proto3"; /* unterminated\n'),
    ("unicode_names.proto", 'syntax = "proto3";\nmessage Café { string é = 1; }\n'),
    ("empty.proto", ""),
    ("nul.proto", b'syntax = "proto3";\0message M {}\n'),
    ("self_import.proto", 'syntax = "proto3";\nimport "input.proto";\nmessage M {}\n'),
    ("deep_package.proto", 'syntax = "proto3";\npackage ' + ".".join("p%d" % i for i in range(100)) + ";\nmessage M {}\n"),
])

# --- http_body_text: the first byte is where the body is cut ----------------
for i, (label, body) in enumerate([
    ("ascii", b'{"ok":true,"items":[1,2,3]}'), ("utf8_two", "caf\u00e9 na\u00efve".encode()),
    ("utf8_three", "\u2603 snow \u20ac".encode()), ("utf8_four", "\U0001f600 grin \U0001f680".encode()),
    ("latin1", b"caf\xe9 cr\xe8me"), ("cut_at_end", b"ends in \xe2\x82"), ("lone_continuation", b"\x80\x80abc"),
    ("overlong", b"\xc0\xaf\xe0\x80\xaf"), ("surrogates", b"\xed\xa0\x80\xed\xbf\xbf"),
    ("above_max", b"\xf4\x90\x80\x80 \xf5\x80"), ("nul", b"a\0b\0c"), ("bom", b"\xef\xbb\xbfjson"),
    ("html", b"<!doctype html><meta charset=utf-8><p>h\xc3\xa9llo</p>"), ("crlf", b"a\r\nb\r\n\r\n"),
    ("all_high", bytes(range(0x80, 0x100))), ("mixed", "ok \u00e9 ".encode() + b"\xff" + "\U0001f600".encode()),
    ("empty", b""), ("long_valid", "\u00e9\u2603\U0001f600".encode() * 100),
]):
    add("http_body_text", label, bytes([i]) + body)
for label, media in [("media_json", b"application/json; charset=utf-8"), ("media_octet", b"application/octet-stream"),
                     ("media_png", b"image/png"), ("media_pdf", b"APPLICATION/PDF"), ("media_text_plain", b"text/plain"),
                     ("media_svg", b"image/svg+xml")]:
    add("http_body_text", label, b"\x03" + media)

ROOT = os.path.dirname(os.path.dirname(HERE))
import re  # noqa: E402

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def c_unescape(text):
    out, i = [], 0
    simple = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a", "b": "\b",
              "f": "\f", "v": "\v", "e": "\x1b"}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                j = i + 2
                while j < len(text) and j < i + 4 and text[j] in "0123456789abcdefABCDEF":
                    j += 1
                out.append(chr(int(text[i + 2:j], 16)) if j > i + 2 else "x")
                i = j
                continue
            if n == "u" and i + 6 <= len(text):
                try:
                    out.append(chr(int(text[i + 2:i + 6], 16)))
                    i += 6
                    continue
                except ValueError:
                    pass
            out.append(simple.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def harvest(paths, pattern, limit=40):
    """String literals of the tests that match `pattern`, in file order."""
    found, seen = [], set()
    rx = re.compile(pattern)
    for rel in paths:
        path = os.path.join(ROOT, rel)
        files = [path] if os.path.isfile(path) else [
            os.path.join(d, f) for d, _, fs in sorted(os.walk(path)) for f in sorted(fs)
            if f.endswith((".cpp", ".py", ".h"))]
        for name in files:
            with open(name, encoding="utf-8", errors="replace") as fh:
                for m in LITERAL.finditer(fh.read()):
                    text = c_unescape(m.group(1))
                    if rx.search(text) and text not in seen:
                        seen.add(text)
                        found.append(text)
    return found[:limit]


def add_harvest(target, prefix, texts):
    for i, text in enumerate(texts):
        add(target, "%s_%02d" % (prefix, i), text.encode("utf-8", "surrogatepass"))


# --- json_reader and json_canonical: strict JSON -----------------------------
JSON_SEEDS = [
    ("numbers", "[0,-0,1e-7,1E+2,-1.5e308,123456789012345678901234567890,0.1,5e-324]"),
    ("big_unsigned", "18446744073709551616"), ("negative_min", "-9223372036854775809"),
    ("strings", '["","\\u0000","\\ud83d\\ude00","\\u00e9","\\/","\\b\\f\\n\\r\\t"]'),
    ("lone_surrogates", '["\\ud800","\\udc00x","\\ud800\\ud800"]'), ("invalid_utf8", b'["\xff\xfe"]'),
    ("deep_array", "[" * 500 + "]" * 500), ("deep_object", '{"a":' * 300 + "1" + "}" * 300),
    ("whitespace", ' \t\n\r{ "a" : [ 1 , 2 ] }\n'), ("empty_key", '{"":1,"":2}'),
    ("nested_mix", '{"a":[{"b":null},[true,false],{"c":{"d":[]}}]}'), ("leading_zero", "[01]"),
    ("trailing_comma", "[1,2,]"), ("comment", '{"a":1 /* no */}'), ("single_quote", "{'a':1}"),
    ("nan", "[NaN,Infinity]"), ("bom", b"\xef\xbb\xbf{}"), ("control_in_string", b'["a\x01b"]'),
    ("key_order", '{"b":1,"a":2,"\\u00e9":3,"A":4,"aa":5}'), ("scalar_string", '"just a string"'),
    ("float_precision", "[0.30000000000000004,1.7976931348623157e308,2.2250738585072014e-308]"),
    ("exponent_overflow", "[1e400,-1e400]"), ("truncated", '{"a":[1,2'),
]
each("json_reader", JSON_SEEDS)
each("json_canonical", JSON_SEEDS)

# --- known_hosts: the store file ---------------------------------------------
HOST = {"host": "h", "port": 22, "keyType": "ssh-ed25519", "fingerprint": "SHA256:x", "addedAtMs": 5}
each("known_hosts", [
    ("empty_list", '{"v":1,"hosts":[]}'),
    ("two_hosts", js({"v": 1, "hosts": [HOST, dict(HOST, host="127.0.0.1", port=2222, keyType="ecdsa-sha2-nistp256")]})),
    ("ipv6_host", js({"v": 1, "hosts": [dict(HOST, host="::1")]})),
    ("rsa", js({"v": 1, "hosts": [dict(HOST, keyType="rsa-sha2-512",
                                        fingerprint="SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8")]})),
    ("duplicate_host", js({"v": 1, "hosts": [HOST, dict(HOST, fingerprint="SHA256:y")]})),
    ("port_zero", js({"v": 1, "hosts": [dict(HOST, port=0)]})),
    ("port_big", js({"v": 1, "hosts": [dict(HOST, port=70000)]})),
    ("port_string", js({"v": 1, "hosts": [dict(HOST, port="22")]})),
    ("missing_fingerprint", js({"v": 1, "hosts": [{k: v for k, v in HOST.items() if k != "fingerprint"}]})),
    ("negative_time", js({"v": 1, "hosts": [dict(HOST, addedAtMs=-1)]})),
    ("float_time", js({"v": 1, "hosts": [dict(HOST, addedAtMs=1.5)]})),
    ("extra_member", js({"v": 1, "hosts": [dict(HOST, comment="x")], "other": True})),
    ("version_zero", '{"v":0,"hosts":[]}'), ("version_huge", '{"v":18446744073709551615,"hosts":[]}'),
    ("version_string", '{"v":"1","hosts":[]}'), ("no_version", '{"hosts":[]}'),
    ("hosts_object", '{"v":1,"hosts":{}}'), ("truncated", '{"v":1,"hosts":[{"host":"h"'),
    ("not_json", "h ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA\n"), ("empty", ""),
    ("unicode_host", js({"v": 1, "hosts": [dict(HOST, host="bücher.example")]})),
    ("invalid_utf8_host", b'{"v":1,"hosts":[{"host":"\xff","port":22,"keyType":"k","fingerprint":"f","addedAtMs":1}]}'),
])

# --- links: deep links and content links ------------------------------------
add_harvest("links", "test", harvest(["tests/links/deep", "tests/links/content"], r"^zolvet(-e2e)?://", 40))
each("links", [("empty", ""), ("scheme_only", "zolvet://"), ("other_scheme", "https://zolvet.example/doc"),
               ("percent_bad", "zolvet://documents/personal/%G1"), ("nul", "zolvet://share/a\0b")])

# --- mail_body: charset, transfer encoding and shape bytes, then the body ---
for label, head, body in [
    ("utf8_8bit_plain", (1, 2, 0), "Grüße aus Köln\n".encode()),
    ("utf8_qp_html", (2, 5, 1), b"<p>Gr=C3=BC=C3=9Fe =\n=E2=82=AC</p>\n"),
    ("latin1_qp", (5, 5, 0), b"caf=E9 cr=E8me br=FBl=E9e\n"),
    ("cp1252_quotes", (6, 2, 0), b"\x93quoted\x94 \x80 price\n"),
    ("base64_multipart", (1, 4, 2), base64.encodebytes("multipart body ☃\n".encode())),
    ("base64_bad", (1, 4, 0), b"!!!not base64***\n"),
    ("utf16_base64", (8, 4, 0), base64.encodebytes("wide text".encode("utf-16"))),
    ("iso2022_7bit_html", (7, 1, 3), b"\x1b$B$3$s$K$A$O\x1b(B\n"),
    ("ascii_declared_8bit", (4, 2, 0), b"h\xe9llo \xff\n"),
    ("unknown_charset", (9, 0, 0), b"text in x-none\n"),
    ("uuencode", (0, 6, 0), b"begin 644 f.txt\n#86)C\n`\nend\n"),
    ("other_encoding", (1, 7, 2), b"x-other encoded\n"),
    ("binary_nul", (0, 3, 0), b"bin\0ary\0"),
    ("qp_soft_breaks", (1, 5, 0), b"a very long line =\nthat is soft =\nbroken=\n"),
    ("qp_bad_escape", (1, 5, 1), b"=ZZ =4 =\r\n=3D=\n"),
    ("empty_body", (1, 1, 0), b""),
    ("crlf_lines", (3, 2, 2), b"one\r\ntwo\r\n\r\nthree\r\n"),
    ("html_entities", (1, 1, 1), b"<p>&amp; &lt;b&gt; &#233; &#x1F600;</p>"),
]:
    add("mail_body", label, bytes(head) + body)

# --- mail_message: whole caught messages --------------------------------------
MAIL_HEAD = "From: a@example.test\r\nTo: b@example.test\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
each("mail_message", [
    ("plain", MAIL_HEAD.format("plain") + "\r\nHello\r\n"),
    ("html_tracking", MAIL_HEAD.format("promo") + "Content-Type: text/html\r\n\r\n<html><body><img src=\"http://t.example/p.gif\" width=1 height=1><a href=\"http://bit.ly/x\">CLICK HERE</a></body></html>"),
    ("spammy_subject", MAIL_HEAD.format("FREE!!! WIN $$$ NOW") + "\r\nAct now, limited offer, 100% free, viagra\r\n"),
    ("alternative", MAIL_HEAD.format("alt") + 'Content-Type: multipart/alternative; boundary="A"\r\n\r\n--A\r\nContent-Type: text/plain\r\n\r\nplain\r\n--A\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--A--\r\n'),
    ("attachment", MAIL_HEAD.format("file") + 'Content-Type: multipart/mixed; boundary="M"\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nsee file\r\n--M\r\nContent-Type: application/pdf; name="r.pdf"\r\nContent-Disposition: attachment; filename="r.pdf"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--M--\r\n'),
    ("no_headers", "\r\njust a body"),
    ("encoded_from", "From: =?utf-8?b?SsO2cmc=?= <j@x.test>\r\nSubject: =?iso-8859-1?q?caf=E9?=\r\n\r\nbody"),
    ("bad_boundary", MAIL_HEAD.format("x") + "Content-Type: multipart/mixed; boundary=\r\n\r\n--\r\nx\r\n"),
    ("missing_close", MAIL_HEAD.format("x") + "Content-Type: multipart/mixed; boundary=Z\r\n\r\n--Z\r\nContent-Type: text/plain\r\n\r\nnever closed"),
    ("nested_rfc822", MAIL_HEAD.format("fwd") + "Content-Type: message/rfc822\r\n\r\n" + MAIL_HEAD.format("inner") + "\r\ninner body\r\n"),
    ("html_script", MAIL_HEAD.format("s") + "Content-Type: text/html\r\n\r\n<script>alert(1)</script><iframe src=x></iframe><form action=http://x/></form>"),
    ("long_header", "Subject: " + "w " * 2000 + "\r\n\r\nb"),
    ("null_bytes", "Subject: a\0b\r\n\r\nbo\0dy"),
    ("lf_only", "Subject: lf\nContent-Type: text/plain\n\nbody\n"),
    ("cid_images", MAIL_HEAD.format("cid") + 'Content-Type: multipart/related; boundary="R"\r\n\r\n--R\r\nContent-Type: text/html\r\n\r\n<img src="cid:a@x">\r\n--R\r\nContent-Type: image/png\r\nContent-ID: <a@x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--R--\r\n'),
    ("charset_latin1", MAIL_HEAD.format("l") + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\ncaf\xe9"),
    ("empty", ""),
])

# --- mcp tools: arguments built from the tool table's schemas ---------------
with open(os.path.join(ROOT, "src/mcp/registry/tools.json"), encoding="utf-8") as fh:
    TOOLS = json.load(fh)
TOOLS = TOOLS if isinstance(TOOLS, list) else TOOLS.get("tools", [])


def sample(schema):
    kind = schema.get("type", "string")
    if isinstance(kind, list):
        kind = kind[-1]
    if "enum" in schema:
        return schema["enum"][0]
    if kind == "array":
        return [sample(schema.get("items", {}))]
    return {"string": "x", "integer": 1, "number": 1.5, "boolean": True, "null": None, "object": {}}.get(kind, "x")


def valid_arguments(tool):
    schema = tool.get("inputSchema") or tool.get("input_schema") or {}
    return {name: sample(prop) for name, prop in schema.get("properties", {}).items()}


for index, tool in enumerate(TOOLS):
    if index % 2 == 0 or index in (51, 52, 58):
        add("mcp_tool_arguments", "valid_" + tool["name"], bytes([index]) + b(js(valid_arguments(tool))))
for index, label, args in [(14, "board_create_empty_name", '{"name":""}'), (16, "position_negative", '{"board_id":"b","name":"n","position":-1}'),
                           (7, "mode_not_enum", '{"document_id":"d","content":"c","mode":"prepend"}'),
                           (33, "extra_member", '{"name":"c","unknown":1}'), (49, "missing_cascade", '{"collection_id":"c"}'),
                           (0, "not_object", "[]"), (0, "null", "null"), (51, "timeout_string", '{"connId":"c","command":"ls","timeoutSeconds":"5"}')]:
    add("mcp_tool_arguments", label, bytes([index]) + b(args))

# --- mcp_bridge_events: the read size byte, then the event stream -----------
for i, (label, stream) in enumerate([
    ("result", 'event: message\ndata: {"jsonrpc":"2.0","id":1,"result":{"tools":[]}}\n\n'),
    ("crlf", "data: a\r\ndata: b\r\n\r\n"), ("cr_only", "data: a\rdata: b\r\r"),
    ("id_retry", "id: 7\nretry: 1000\ndata: x\n\n"), ("comment_only", ": keep-alive\n\n: again\n\n"),
    ("no_space", "data:{\"id\":2}\n\n"), ("empty_data", "data\ndata:\n\n"),
    ("unterminated", 'data: {"id":3,"result":'), ("bom", "\ufeffdata: bom\n\n"),
    ("field_only", "event\nid\nretry\n\n"), ("many_events", "".join("data: %d\n\n" % n for n in range(40))),
    ("multiline_json", 'data: {"a":\ndata: 1}\n\n'), ("invalid_utf8", b"data: \xff\xfe\n\n"),
    ("nul", b"data: a\0b\n\n"), ("long_line", "data: " + "x" * 3000 + "\n\n"),
    ("unknown_field", "foo: bar\ndata: ok\n\n"), ("event_name_only", "event: ping\n\n"),
    ("utf8_cut", "data: caf\u00e9\n\n".encode()[:10]),
]):
    add("mcp_bridge_events", label, bytes([i]) + b(stream))

# --- mcp_bridge_header: header values -----------------------------------------
each("mcp_bridge_header", [("empty", ""), ("spaces", "  lead and trail  "), ("tab", "a\tb"), ("newline", "a\r\nX-Evil: 1"),
                           ("nul", "a\0b"), ("emoji", "\U0001f600"), ("latin1", b"caf\xe9"), ("long", "v" * 3000),
                           ("encoded_lookalike", "=?base64?not?="), ("del", "a\x7fb"), ("controls", bytes(range(32))),
                           ("quotes", '"quoted" \\ back'), ("tool_name", "board_task_create"), ("session", "sess-1a2b3c"),
                           ("protocol_version", "2026-07-28"), ("nbsp", "a\u00a0b"), ("bidi", "a\u202eb"),
                           ("high_ascii", "~!@#$%^&*()_+{}|:<>?")])

# --- mcp_bridge_lines: the read size byte, then the input ---------------------
for i, (label, text) in enumerate([
    ("jsonrpc", '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n{"jsonrpc":"2.0","method":"notifications/initialized"}\n'),
    ("crlf", "{}\r\n[]\r\n"), ("no_final_newline", '{"id":2}'), ("blank_lines", "\n\n\n{}\n\n"),
    ("whitespace", " \t {\"a\":1} \t \n"), ("invalid_utf8", b"\xff{}\xfe\n"), ("nul", b"{\0}\n"),
    ("long", "x" * 3000 + "\n"), ("cr_only", "a\rb\rc"), ("unicode_space", "\u2003{}\u3000\n"),
    ("bom", "\ufeff{}\n"), ("utf8_split", "\u00e9\u2603\U0001f600\n" * 5), ("only_newline", "\n"),
    ("batch", '[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}]\n'),
    ("vertical_tab", "\x0b{}\x0c\n"), ("empty", ""), ("many_lines", "".join('{"id":%d}\n' % n for n in range(50))),
    ("truncated_utf8", "caf\u00e9".encode()[:-1] + b"\n"),
]):
    add("mcp_bridge_lines", label, bytes([i]) + b(text))

# --- mcp_bridge_url: the endpoint check ---------------------------------------
each("mcp_bridge_url", [("https", "https://127.0.0.1:8762/mcp"), ("remote_host", "http://example.com/mcp"),
                        ("loopback_other", "http://127.1.2.3:8762/mcp"), ("localhost_dot", "http://localhost./mcp"),
                        ("sub_localhost", "http://a.localhost/mcp"), ("ipv6_full", "http://[0:0:0:0:0:0:0:1]:8762/mcp"),
                        ("ipv4_mapped", "http://[::ffff:127.0.0.1]/mcp"), ("decimal_ip", "http://2130706433/mcp"),
                        ("octal_ip", "http://0177.0.0.1/mcp"), ("userinfo_at", "http://127.0.0.1@evil.example/"),
                        ("backslash", "http://127.0.0.1\\@evil.example/"), ("percent_host", "http://%6c%6fcalhost/mcp"),
                        ("no_port", "http://127.0.0.1/mcp"), ("port_big", "http://127.0.0.1:99999/mcp"),
                        ("query_fragment", "http://localhost:1/mcp?x=1#f"), ("uppercase_scheme", "HTTP://127.0.0.1/"),
                        ("spaces", " http://127.0.0.1/ "), ("empty", ""), ("scheme_only", "http://"),
                        ("zero_ip", "http://0.0.0.0:8762/mcp")])

# --- mcp_client_id: User-Agent line, session line, then the body -------------
for label, agent, session, body in [
    ("codex", "codex_cli_rs/0.1", "s2", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "codex", "version": "1"}}}),
    ("cursor_ua", "Cursor/1.2 (linux)", "", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}),
    ("vscode", "Visual Studio Code/1.99", "s3", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "Visual Studio Code"}}}),
    ("unknown_agent", "python-httpx/0.27", "s4", {"jsonrpc": "2.0", "id": 1, "method": "ping"}),
    ("client_info_number", "x", "s5", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": 5}}}),
    ("long_name", "y", "s6", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "n" * 500}}}),
    ("meta_client", "", "s7", {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "x", "_meta": {"io.modelcontextprotocol/clientInfo": {"name": "Zed"}}}}),
    ("batch", "claude-code/1.0", "s8", [{"jsonrpc": "2.0", "id": 1, "method": "ping"}]),
]:
    add("mcp_client_id", label, "%s\n%s\n%s" % (agent, session, js(body)))
each("mcp_client_id", [("empty", ""), ("only_agent", "curl/8.0"), ("no_body", "a\nb\n"), ("bad_json", "a\nb\n{"),
                       ("invalid_utf8_agent", b"\xff\xfe\ns\n{}"), ("control_agent", "a\x01\x1b[31m\ns\n{}"),
                       ("long_session", "a\n" + "s" * 400 + "\n{}"), ("ua_versions", "claude-code/2.0 Cursor/1 codex/3\nx\n{}"),
                       ("bidi_name", 'a\nb\n{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"\\u202eevil"}}}'),
                       ("nul_name", 'a\nb\n{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"a\\u0000b"}}}'),
                       ("array_body", "a\nb\n[]"), ("title", 'a\nb\n{"params":{"clientInfo":{"title":"T","name":"n"}},"method":"initialize","id":1,"jsonrpc":"2.0"}')])

# --- mcp_media_type: the first bytes and the same bytes as a file name -------
each("mcp_media_type", [
    ("png_named", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR shot.png"), ("jpeg_jfif", b"\xff\xd8\xff\xe0\0\x10JFIF photo.jpg"),
    ("jpeg_exif", b"\xff\xd8\xff\xe1 camera.jpeg"), ("gif87", b"GIF87a old.gif"), ("webp_lossless", b"RIFF\x10\0\0\0WEBPVP8L x.webp"),
    ("riff_wave", b"RIFF\x10\0\0\0WAVEfmt sound.wav"), ("mp4_m4v", b"\0\0\0\x1cftypM4V video.m4v"),
    ("mp4_short_box", b"\0\0\0\x08ftyp"), ("heic", b"\0\0\0\x18ftypheic photo.heic"), ("avif", b"\0\0\0\x1cftypavif a.avif"),
    ("svg", b"<svg xmlns='http://www.w3.org/2000/svg'/> x.svg"), ("pdf", b"%PDF-1.7 doc.pdf"), ("bmp", b"BM\x36\0\0\0 a.bmp"),
    ("two_bytes", b"\xff\xd8"), ("empty", b""), ("long_name", b"\x89PNG\r\n\x1a\n" + b"n" * 400 + b".png"),
    ("unicode_name", "\x89PNG\r\n\x1a\nbildschirmfoto \u00e4\u00f6\u00fc \U0001f600.png".encode()),
    ("invalid_utf8_name", b"GIF89a\xff\xfe.gif"), ("control_name", b"GIF89a\x01\x1b[2J\x7f.gif"),
    ("dots_only", b"GIF89a...."), ("no_extension", b"\xff\xd8\xff\xdbimage"), ("wrong_extension", b"\x89PNG\r\n\x1a\nfake.jpg"),
    ("bidi_name", "GIF89a gpj.\u202eevil.gif".encode()), ("matroska", b"\x1aE\xdf\xa3\x93B\x82\x88matroska clip.mkv"),
])

# --- mcp_protocol: version, method and name header lines, then the body -----
for label, version, method, name, body in [
    ("initialize", "", "", "", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}}),
    ("initialize_new", "2026-07-28", "initialize", "", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2026-07-28"}}),
    ("old_version", "2024-11-05", "tools/list", "", {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}),
    ("unknown_version", "1999-01-01", "tools/list", "", {"jsonrpc": "2.0", "id": 3, "method": "tools/list"}),
    ("method_mismatch", "2026-07-28", "tools/list", "", {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "x"}}),
    ("name_mismatch", "2026-07-28", "tools/call", "other", {"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "boards_list"}}),
    ("resource_read", "2026-07-28", "resources/read", "zolvet://boards/personal/b1", {"jsonrpc": "2.0", "id": 6, "method": "resources/read", "params": {"uri": "zolvet://boards/personal/b1"}}),
    ("notification", "2025-06-18", "", "", {"jsonrpc": "2.0", "method": "notifications/initialized"}),
    ("response", "", "", "", {"jsonrpc": "2.0", "id": 7, "result": {}}),
    ("no_jsonrpc", "", "", "", {"id": 8, "method": "ping"}),
    ("jsonrpc_1", "", "", "", {"jsonrpc": "1.0", "id": 9, "method": "ping"}),
    ("id_null", "", "", "", {"jsonrpc": "2.0", "id": None, "method": "ping"}),
    ("id_object", "", "", "", {"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping"}),
    ("params_array", "", "", "", {"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": []}),
    ("batch", "", "", "", [{"jsonrpc": "2.0", "id": 1, "method": "ping"}]),
    ("meta_version_mismatch", "2026-07-28", "tools/call", "x", {"jsonrpc": "2.0", "id": 11, "method": "tools/call", "params": {"name": "x", "_meta": {"io.modelcontextprotocol/protocolVersion": "2025-06-18"}}}),
]:
    add("mcp_protocol", label, "%s\n%s\n%s\n%s" % (version, method, name, js(body)))
each("mcp_protocol", [("not_json", "\n\n\n{"), ("empty", ""), ("encoded_name", "2026-07-28\ntools/call\n=?base64?Ym9hcmRzX2xpc3Q=?=\n"
                      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boards_list"}}'),
                      ("bad_encoded", "=?base64?!!?=\n=?base64?\n\n{}")])

# --- mcp_redact: secret redaction ----------------------------------------------
each("mcp_redact", [
    ("aws_secret", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
    ("github_token", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 and gho_1234567890abcdefghij"),
    ("slack", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"),
    ("stripe", "sk_live_4eC39HqLyjWDarjtT1zdp7dc pk_test_TYooMQauvdEDq54NiTphI7jx"),
    ("openai", "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD"),
    ("basic_auth", "Authorization: Basic dXNlcjpwYXNzd29yZA=="), ("bearer", "Authorization: Bearer eyJ0eXAiOiJKV1Qi.eyJzdWIi.c2ln"),
    ("url_password", "mysql://root:hunter2@127.0.0.1:3306/db https://u:p@x.test/"),
    ("env_lines", "PASSWORD=abc\nDB_PASS='x y'\nAPI_KEY=\"k\"\nSECRET_TOKEN=t\n"),
    ("json_secrets", '{"password":"p","apiKey":"k","client_secret":"s","nested":{"token":"t","list":["Bearer abcdefghijklmnop"]}}'),
    ("openssh_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
    ("unterminated_pem", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg"), ("marker_text", "[REDACTED] [REDACTED:password]"),
    ("unicode", "p\u00e4ssword=gehe\u00efm \U0001f511 token=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
    ("invalid_utf8", b"password=\xff\xfe\xfd secret"), ("long_token", "token=" + "a" * 3000), ("empty", ""),
    ("many_keys", " ".join("key%d=AKIA%016d" % (i, i) for i in range(40))),
    ("jwt_only", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."),
])

# --- mcp_request: raw bytes on the endpoint's port ----------------------------
def mcp_http(body, method="POST", extra=(), host="127.0.0.1:8762", token="token", length=None):
    body = b(body)
    lines = ["%s /mcp HTTP/1.1" % method, "Host: " + host, "Content-Type: application/json"]
    if token is not None:
        lines.append("Authorization: Bearer " + token)
    lines += list(extra)
    lines.append("Content-Length: %d" % (len(body) if length is None else length))
    return b("\r\n".join(lines) + "\r\n\r\n") + body


CALL = js({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "boards_list", "arguments": {}}})
each("mcp_request", [
    ("initialize", mcp_http(js({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}}))),
    ("call", mcp_http(CALL, extra=["MCP-Protocol-Version: 2025-06-18", "Mcp-Session-Id: s1"])),
    ("no_token", mcp_http(CALL, token=None)), ("wrong_token", mcp_http(CALL, token="nope")),
    ("foreign_host", mcp_http(CALL, host="evil.example")), ("origin", mcp_http(CALL, extra=["Origin: https://evil.example"])),
    ("origin_local", mcp_http(CALL, extra=["Origin: http://localhost:8762"])), ("get_stream", mcp_http("", method="GET", extra=["Accept: text/event-stream"])),
    ("delete_session", mcp_http("", method="DELETE", extra=["Mcp-Session-Id: s1"])), ("options", mcp_http("", method="OPTIONS")),
    ("bad_json", mcp_http("{")), ("batch", mcp_http("[" + CALL + "," + CALL + "]")),
    ("chunked", b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8762\r\nAuthorization: Bearer token\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n4\r\n{\"id\r\n0\r\n\r\n"),
    ("other_path", b"POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"),
    ("too_large_declared", mcp_http("{}", length=2000000)), ("http10", b"POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"),
    ("text_plain", mcp_http(CALL).replace(b"application/json", b"text/plain")),
    ("resources_list", mcp_http(js({"jsonrpc": "2.0", "id": 2, "method": "resources/list", "params": {"cursor": "NTA"}}))),
    ("notification", mcp_http(js({"jsonrpc": "2.0", "method": "notifications/initialized"}))),
])

# --- mcp_resources: resource URIs and cursors ---------------------------------
add_harvest("mcp_resources", "test", harvest(["tests/mcp"], r"^zolvet://", 20))
each("mcp_resources", [("cursor_zero", "MA"), ("cursor_big", base64.urlsafe_b64encode(b"99999999999999999999").rstrip(b"=")),
                       ("cursor_padded", "NTA="), ("cursor_bad", "!!"), ("percent", "a%20b%2F%zz%"), ("memory", "zolvet://memory/personal/n1"),
                       ("appointments", "zolvet://appointments/team%3Ax/a1"), ("empty", ""), ("utf8_pct", "zolvet://documents/personal/%C3%A9"),
                       ("overlong_pct", "zolvet://documents/personal/%C0%AF")])

# --- mcp_schema_check: a schema, a NUL, then a value --------------------------
for label, schema, value in [
    ("string_ok", {"type": "string"}, "x"), ("string_bad", {"type": "string"}, 5),
    ("integer_float", {"type": "integer"}, 1.0), ("integer_big", {"type": "integer", "minimum": 0}, 18446744073709551615),
    ("number_bounds", {"type": "number", "minimum": 0, "maximum": 1}, 1.5),
    ("enum_mix", {"enum": ["a", 1, None, True]}, None), ("const", {"const": {"a": [1]}}, {"a": [1]}),
    ("array_items", {"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 2}, [1, "2", 3]),
    ("required_missing", {"type": "object", "required": ["id", "name"], "properties": {"id": {"type": "string"}}}, {"name": 1}),
    ("additional_false", {"type": "object", "properties": {}, "additionalProperties": False}, {"x": 1}),
    ("additional_schema", {"type": "object", "additionalProperties": {"type": "boolean"}}, {"x": "no"}),
    ("one_of", {"oneOf": [{"type": "string"}, {"type": "integer"}]}, 1), ("any_of", {"anyOf": [{"type": "null"}, {"minLength": 2}]}, "a"),
    ("nested_deep", {"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"type": "array", "items": {"type": "object", "required": ["c"]}}}}}}, {"a": {"b": [{}, {"c": 1}]}}),
    ("min_length_unicode", {"type": "string", "minLength": 3, "maxLength": 3}, "\U0001f600\u00e9a"),
    ("pattern", {"type": "string", "pattern": "^[a-z]+$"}, "ABC"), ("format", {"type": "string", "format": "date-time"}, "yesterday"),
    ("bool_schema_false", False, 1), ("bool_schema_true", True, {"x": 1}), ("unknown_type", {"type": "decimal"}, 1),
    ("ref", {"$ref": "#/definitions/x", "definitions": {"x": {"type": "string"}}}, 1),
    ("keys_with_slash", {"type": "object", "required": ["a/b", "~0"]}, {}),
]:
    add("mcp_schema_check", label, b(js(schema)) + b"\0" + b(js(value)))
add("mcp_schema_check", "no_nul", b'{"type":"string"}')
add("mcp_schema_check", "bad_value", b'{"type":"string"}\0{')

# --- mcp_settings: the settings file -------------------------------------------
SETTINGS = {"version": 1, "enabled": True, "port": 8762, "tokenHash": None, "tokenCreatedAt": None, "destructive": False,
            "capabilities": {"documents": {"read": True, "write": False}}, "terminal": {"connections": []},
            "terminalVisibleTab": False, "attachmentFolders": [], "attachmentAnyFolder": False}
for label, change in [
    ("defaults", {}), ("disabled", {"enabled": False}), ("port_low", {"port": 1}), ("port_zero", {"port": 0}),
    ("port_string", {"port": "8762"}), ("token", {"tokenHash": hashlib.sha256(b"t").hexdigest(), "tokenCreatedAt": "2026-01-01T00:00:00Z"}),
    ("token_bad_hash", {"tokenHash": "zz", "tokenCreatedAt": 5}), ("version_2", {"version": 2}), ("version_string", {"version": "1"}),
    ("all_capabilities", {"capabilities": {k: {"read": True, "write": True} for k in ["documents", "boards", "memory", "appointments", "collections", "graph", "media"]}}),
    ("capability_odd", {"capabilities": {"documents": True, "boards": None, "": {"read": 1}}}),
    ("connections", {"terminal": {"connections": [{"id": "c1", "name": "Box", "grantedAt": "2026-01-01T00:00:00Z"}, {"id": "c1", "name": "dup"}]}}),
    ("connections_bad", {"terminal": {"connections": [5, None, {"id": ""}, {"name": "no id"}]}}),
    ("folders", {"attachmentFolders": ["/home/u/shots", "relative", "", "/a/../b", "/tmp\u0000x"]}),
    ("folders_not_list", {"attachmentFolders": "/a"}), ("destructive_string", {"destructive": "yes"}),
    ("unknown_members", {"future": {"x": 1}, "another": []}),
]:
    add("mcp_settings", label, json.dumps(dict(SETTINGS, **change), indent=2))
each("mcp_settings", [("empty", ""), ("not_object", "[]"), ("truncated", '{"version": 1, "enabled": tr'), ("bom", b"\xef\xbb\xbf{}")])

# --- mcp_storage_reply: two bytes of status, then the body ---------------------
for status, label, body in [
    (200, "ok_200", {"url": "https://files.example/u/1.png"}), (201, "ok_201", {"url": "https://f/2", "id": "x"}),
    (200, "url_number", {"url": 5}), (200, "url_missing", {"id": 1}), (200, "not_json", "<html>ok</html>"),
    (401, "unauthorized", {"error": "token_expired"}), (403, "forbidden", {"error": "Uploads are off for this plan"}),
    (402, "full_no_message", {"code": "storage_full"}), (413, "too_large_text", "Request Entity Too Large"),
    (413, "full_long", {"code": "storage_full", "error": "x" * 400}), (500, "server_error", {"error": "boom"}),
    (502, "bad_gateway_html", "<html><body>502 Bad Gateway</body></html>"), (429, "rate_limited", {"error": "slow down", "retryAfter": 3}),
    (404, "not_found", ""), (200, "empty_body", ""), (599, "max_status", {"error": "\u00e9\u00e9\u00e9"}),
]:
    text = body if isinstance(body, str) else js(body)
    add("mcp_storage_reply", label, struct.pack(">H", status - 100) + b(text))

# --- mock_dataset: datasets of routes and schemas, each small -----------------
def schema_node(name, kind, **extra):
    return dict({"name": name, "type": kind}, **extra)


MOCK_ROUTE = {"collectionId": "c", "method": "GET", "path": "/users",
              "examples": [{"id": "e", "sourceType": "schema", "schemaId": "user", "status": 200}]}
USER = {"id": "user", "nodes": [schema_node("id", "integer"), schema_node("email", "string"), schema_node("name", "string"),
                                schema_node("city", "string"), schema_node("phone", "string"), schema_node("active", "boolean"),
                                schema_node("score", "number")]}
for label, items in [
    ("user", [USER]),
    ("array_root", [dict(USER, rootType="array")]),
    ("templates", [{"id": "t", "nodes": [schema_node("g", "string", value="{{$guid}}"), schema_node("n", "integer", value="{{randomInt}}"),
                                         schema_node("f", "number", value="{{ randomFloat }}"), schema_node("u", "string", value="{{unknown}}"),
                                         schema_node("open", "string", value="{{never closed"), schema_node("t", "string", value="{{$timestamp}}")]}]),
    ("enums", [{"id": "e", "nodes": [schema_node("s", "string", enum=["a", "b"]), schema_node("i", "integer", enum=["1", "x"]),
                                     schema_node("b", "boolean", enum=["yes", "no"])]}]),
    ("fixed_values", [{"id": "f", "nodes": [schema_node("n", "number", value="1e999"), schema_node("i", "integer", value="99999999999999999999"),
                                            schema_node("b", "boolean", value="TRUE"), schema_node("z", "null", value="x")]}]),
    ("nested_object", [{"id": "o", "nodes": [schema_node("addr", "object", children=[schema_node("city", "string"), schema_node("zip", "integer")])]}]),
    ("array_bounds", [{"id": "a", "nodes": [schema_node("tags", "array", minItems=1, maxItems=3, children=[schema_node("", "string")])]}]),
    ("array_max_below_min", [{"id": "a", "nodes": [schema_node("v", "array", minItems=3, maxItems=1, children=[schema_node("x", "integer")])]}]),
    ("self_reference", [{"id": "s", "nodes": [schema_node("next", "ref", refSchemaId="s"), schema_node("v", "integer")]}]),
    ("reference_chain", [{"id": "a", "nodes": [schema_node("b", "ref", refSchemaId="b")]}, {"id": "b", "nodes": [schema_node("c", "ref", refSchemaId="c")]},
                         {"id": "c", "nodes": [schema_node("v", "string")]}]),
    ("reference_missing", [{"id": "m", "nodes": [schema_node("x", "ref", refSchemaId="nowhere"), schema_node("y", "ref")]}]),
    ("duplicate_ids", [{"id": "d", "nodes": [schema_node("a", "string")]}, {"id": "d", "nodes": [schema_node("b", "integer")]}]),
    ("duplicate_names", [{"id": "n", "nodes": [schema_node("k", "string"), schema_node(" k ", "integer"), schema_node("", "string")]}]),
    ("unicode_names", [{"id": "u", "nodes": [schema_node("\u00c9MAIL", "string"), schema_node("\u03a3\u03a3", "string"), schema_node("NAME\u0130", "string")]}]),
    ("unknown_type", [{"id": "x", "nodes": [schema_node("q", "decimal"), {"name": "no_type"}]}]),
    ("empty_schema", [{"id": "e", "nodes": []}]),
    ("control_chars", [{"id": "c", "nodes": [schema_node("a\u0001\"\\", "string", value="line\nbreak\t\u0000")]}]),
]:
    add("mock_dataset", label + ".json", js({"routes": [MOCK_ROUTE], "schemas": {"items": items}}))
# Long texts that come out short on every value: the read budget stops them.
PADDED = "x" * 3000
add("mock_dataset", "padded_template.json", js({"schemas": {"items": [{"id": "s", "nodes": [schema_node("rows", "array", minItems=1000, children=[
    schema_node("", "array", minItems=100, children=[schema_node("", "integer", value="{{randomInt}}" + PADDED)])])]}]}}))
add("mock_dataset", "padded_enum_and_name.json", js({"schemas": {"items": [{"id": "s", "nodes": [schema_node("rows", "array", minItems=1000, children=[
    schema_node("", "boolean", enum=[PADDED]), schema_node(PADDED[:500], "string")])]}]}}))
each("mock_dataset", [("routes_only.json", js({"routes": [MOCK_ROUTE, dict(MOCK_ROUTE, method="post", path="/users/:id")]})),
                      ("empty.json", "{}"), ("not_object.json", "[]"), ("bad_types.json", '{"routes":5,"schemas":{"items":"x"}}')])

# --- mock_request: method line, target line, then header lines ----------------
each("mock_request", [
    ("get_route", "GET\n/mock/c/users\nAccept: application/json\n"), ("get_param", "GET\n/mock/c/users/42\n"),
    ("post_body", "POST\n/mock/c/users\nContent-Type: application/json\nContent-Length: 2\n"),
    ("head", "HEAD\n/mock/c/users\n"), ("lower_method", "get\n/mock/c/users\n"), ("unknown_method", "BREW\n/mock/c/pot\n"),
    ("cors_preflight", "OPTIONS\n/mock/c/users\nOrigin: http://localhost:5173\nAccess-Control-Request-Method: PUT\nAccess-Control-Request-Headers: x-a\n"),
    ("example_header", "GET\n/mock/c/users\nX-Mock-Example: e\nX-Mock-Status: 404\n"),
    ("encoded_path", "GET\n/mock/c/us%65rs/%2F..%2F\n"), ("dot_segments", "GET\n/mock/c/./a/../users\n"),
    ("absolute_target", "GET\nhttp://127.0.0.1:8780/mock/c/users?x=1\n"), ("no_collection", "GET\n/mock/\n"),
    ("root", "GET\n/\n"), ("query_only", "GET\n?a=1\n"), ("fragment", "GET\n/mock/c/users#frag\n"),
    ("long_target", "GET\n/mock/c/" + "seg/" * 300 + "\n"), ("invalid_utf8", b"GET\n/mock/c/\xff\xfe\nX: \xe9\n"),
    ("header_no_colon", "GET\n/mock/c/users\nbroken header\n: empty name\n"), ("many_headers", "GET\n/mock/c/users\n" + "".join("X-H%d: v\n" % i for i in range(60))),
    ("empty", ""),
])

# --- p256_der: private keys as the passkey import reads them ------------------
PKCS8 = bytes.fromhex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104201f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988a14403420004bd7c73b88b2e9b4ceda62022b2da8be13193a5b56edc26e7df7842e24cd0b5eb0605ada7bda83ac6a2b80d7e314040fa47ff16b83bac85cedb014451bb7ce71a")
P384 = bytes.fromhex("3081a40201010430d385fe708aaf8e558fea7459bc1229eab4f4efaa13964399f957e916ca1069e1aa3f10e0df4dadfc156c92629ceaf4f0a00706052b81040022a16403620004225958f9cb119fb1de071aacfc10b2fd30f4b0fb95d3d28f2a033c4978d0868dc80439d47a339a8dc594395dbad8659cc0828149ba803344f47f5f987c466845f4b717179a538daff87658f3e8b1e9122b9cff8da92b4ba20725e04f8eec2ee0")
ED25519 = bytes.fromhex("302e020100300506032b6570042204202f813a5894427b57ba2f3caf3bae873a9f586d5742616fd1b86c31006f3c8a4a")
SCALAR = PKCS8[36:68]
N = bytes.fromhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")


def with_scalar(key, scalar):
    return key[:36] + scalar + key[68:]


each("p256_der", [
    ("scalar_zero", with_scalar(PKCS8, b"\0" * 32)), ("scalar_n", with_scalar(PKCS8, N)), ("scalar_ff", with_scalar(PKCS8, b"\xff" * 32)),
    ("scalar_one", with_scalar(PKCS8, b"\0" * 31 + b"\1")), ("wrong_public_key", PKCS8[:-1] + bytes([PKCS8[-1] ^ 1])),
    ("public_not_on_curve", PKCS8[:-64] + b"\x01" * 64), ("compressed_public", PKCS8[:69] + b"\xa1\x24\x03\x22\x00\x02" + PKCS8[-64:-32]),
    ("p384_sec1", P384), ("ed25519_pkcs8", ED25519), ("trailing_byte", PKCS8 + b"\0"), ("truncated", PKCS8[:-10]),
    ("long_length_form", b"\x30\x82\x00\x87" + PKCS8[3:]), ("length_lies", b"\x30\x90" + PKCS8[2:]),
    ("version_1", PKCS8[:4] + b"\x01" + PKCS8[5:]), ("wrong_curve_oid", PKCS8[:26] + b"\x2b\x81\x04\x00\x22" + PKCS8[31:]),
    ("indefinite_length", b"\x30\x80" + PKCS8[3:] + b"\0\0"), ("empty", b""), ("sequence_only", b"\x30\x00"),
])

# --- passkey_import: one entry of a passkey export -----------------------------
PASSKEY = {"keyType": "public-key", "keyAlgorithm": "ECDSA", "keyCurve": "P-256", "credentialId": "b64.AAECAwQFBgcICQoLDA0ODw",
           "rpId": "example.com", "userHandle": "dXNlcg", "keyValue": base64.urlsafe_b64encode(PKCS8).decode().rstrip("="),
           "rpName": "Example", "userName": "ann", "userDisplayName": "Ann", "creationDate": "2024-03-05T10:20:30.123Z",
           "counter": "7", "discoverable": "true"}
for label, change in [
    ("minimal", None), ("rsa", {"keyAlgorithm": "RSA"}), ("curve_p384", {"keyCurve": "P-384", "keyValue": base64.urlsafe_b64encode(P384).decode()}),
    ("credential_raw_b64", {"credentialId": "AAECAwQFBgcICQoLDA0ODw"}), ("credential_short", {"credentialId": "b64.AAE"}),
    ("credential_long", {"credentialId": "b64." + "A" * 200}), ("credential_uuid_bad", {"credentialId": "{not-a-uuid}"}),
    ("rp_unicode", {"rpId": "b\u00fccher.example"}), ("rp_empty", {"rpId": ""}), ("rp_url", {"rpId": "https://example.com/login"}),
    ("key_std_base64", {"keyValue": base64.b64encode(PKCS8).decode()}), ("key_bad_base64", {"keyValue": "***"}),
    ("key_zero_scalar", {"keyValue": base64.urlsafe_b64encode(with_scalar(PKCS8, b"\0" * 32)).decode()}),
    ("counter_number", {"counter": 7}), ("counter_negative", {"counter": "-1"}), ("counter_huge", {"counter": "99999999999999999999"}),
    ("discoverable_bool", {"discoverable": True}), ("date_bad", {"creationDate": "yesterday"}), ("user_handle_bad", {"userHandle": "!!"}),
    ("type_other", {"keyType": "password"}),
]:
    entry = {k: PASSKEY[k] for k in ("keyType", "keyAlgorithm", "keyCurve", "credentialId", "rpId", "keyValue")} if change is None else dict(PASSKEY, **change)
    add("passkey_import", label + ".json", js(entry))

# --- path_guard: temp paths and file names --------------------------------------
each("path_guard", [
    ("relative_name", "responses/body.json"), ("plain_name", "report.pdf"), ("dot", "."), ("dotdot_only", ".."),
    ("inside_dotdot", "/tmp/zolvet-fuzz-guard/users/_local/temp/responses/../../../../etc/passwd"),
    ("prefix_sibling", "/tmp/zolvet-fuzz-guard/users/_local/temp-evil/x"), ("double_slash", "//tmp//zolvet-fuzz-guard/users/_local/temp//x"),
    ("trailing_slash", "/tmp/zolvet-fuzz-guard/users/_local/temp/"), ("backslashes", "..\\..\\windows\\system32"),
    ("unc", "\\\\server\\share\\x"), ("drive_abs", "C:\\Users\\x"), ("spaces", "  name with spaces  "), ("newline", "a\nb"),
    ("unicode", "r\u00e9sum\u00e9 \U0001f600.txt"), ("invalid_utf8", b"bad\xff.txt"), ("long_name", "n" * 300),
    ("dotfile", ".hidden"), ("reserved_windows", "CON"), ("colon_stream", "file.txt:stream"), ("empty", ""),
    ("home_tilde", "~/x"), ("proc_self", "/proc/self/root/etc/passwd"),
])

# --- relay_frames and relay_requests: frames on the tunnel's topic -------------
def frame(event, payload, ref="7", topic="tunnel:t", join=None):
    return js([join, ref, topic, event, payload])


def start(rid, **extra):
    return frame("req_start", dict({"rid": rid, "method": "GET", "path": "/", "query": "", "has_body": False, "headers": [["host", "x"]]}, **extra))


each("relay_frames", [
    ("join_ok_limits", frame("phx_reply", {"status": "ok", "response": {"public_url": "https://a.example/", "slug": "a", "expires_at": 1900000000, "max_body_bytes": 1048576}}, ref="2", join="1")),
    ("join_ok_unlimited", frame("phx_reply", {"status": "ok", "response": {"max_body_bytes": None, "expires_at": "2030-01-01T00:00:00Z"}}, ref="2", join="1")),
    ("join_ms_expiry", frame("phx_reply", {"status": "ok", "response": {"expires_at": 1900000000000}}, ref="2", join="1")),
    ("join_error_no_reason", frame("phx_reply", {"status": "error", "response": {}}, ref="2", join="1")),
    ("join_terminal", frame("phx_reply", {"status": "error", "response": {"reason": "unauthorized"}}, ref="2", join="1")),
    ("join_odd_types", frame("phx_reply", {"status": 1, "response": {"public_url": 5, "max_body_bytes": -1, "expires_at": 1.5}}, ref="2", join="1")),
    ("heartbeat_reply", js([None, "9", "phoenix", "phx_reply", {"status": "ok", "response": {}}])),
    ("other_topic", frame("req_start", {"rid": "x"}, topic="tunnel:other")), ("four_elements", '[null,"1","tunnel:t","x"]'),
    ("phx_error", frame("phx_error", {})), ("phx_close", frame("phx_close", {})), ("ref_number", frame("phx_reply", {"status": "ok"}, ref=2)),
    ("expiry_offset", "2030-06-30T23:59:60-23:59"), ("expiry_bad", "2030-13-45T99:99:99Z"), ("expiry_ints", "10000000001"),
    ("rid_long", start("r" * 129)), ("rid_number", start(12345678901234567890)), ("not_array", '{"event":"x"}'),
])
each("relay_requests", [
    ("get", start("a")), ("head", start("h", method="HEAD")), ("options", start("o", method="OPTIONS")), ("connect", start("c", method="CONNECT")),
    ("trace", start("t", method="TRACE")), ("bad_path", start("p", path="http://evil/")), ("path_no_slash", start("q", path="x")),
    ("query_no_mark", start("u", query="a=1")), ("query_newline", start("n", query="a=1\r\nX: y")),
    ("header_injection", start("i", headers=[["x-a", "1\r\nInjected: 1"], ["Host", "evil"], ["Transfer-Encoding", "chunked"]])),
    ("content_length_bad", start("l", has_body=True, headers=[["content-length", "1x"]])),
    ("content_length_twice", start("l2", has_body=True, headers=[["content-length", "3"], ["Content-Length", "4"]])),
    ("body_out_of_order", "\n".join([start("b", has_body=True), frame("req_chunk", {"rid": "b", "seq": 1, "data_b64": "eA=="}),
                                     frame("req_chunk", {"rid": "b", "seq": 0, "data_b64": "eQ=="}), frame("req_end", {"rid": "b"})])),
    ("chunk_bad_base64", "\n".join([start("d", has_body=True), frame("req_chunk", {"rid": "d", "seq": 0, "data_b64": "***"})])),
    ("chunk_unknown_rid", frame("req_chunk", {"rid": "zz", "seq": 0, "data_b64": "eA=="})),
    ("cancel", "\n".join([start("x"), frame("req_cancel", {"rid": "x"}), frame("req_cancel", {"rid": "x"})])),
    ("duplicate_start", "\n".join([start("d"), start("d")])), ("ack_unknown", frame("ack", {"rid": "q", "seq": 99})),
    ("many_starts", "\n".join(start("m%d" % i) for i in range(40))), ("rid_empty", start("")),
    ("payload_not_object", frame("req_start", [1, 2])), ("seq_negative", "\n".join([start("s", has_body=True), frame("req_chunk", {"rid": "s", "seq": -1, "data_b64": ""})])),
])

# --- run_config: launch.json, package.json and a script, all one text ---------
def launch(*configs, version="0.0.1"):
    return json.dumps({"version": version, "configurations": list(configs)}, indent=2)


CONF = {"name": "dev", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"], "port": 5173, "cwd": "web", "env": {"NODE_ENV": "development"}}
each("run_config", [
    ("launch_one", launch(CONF)), ("launch_minimal", launch({"name": "a", "runtimeExecutable": "node"})),
    ("launch_array_form", launch(["a", "npm", ["x"], 3000, "web", {"B": "1"}])),
    ("launch_two", launch(CONF, dict(CONF, name="api", runtimeExecutable="python3", runtimeArgs=["-m", "http.server", "8000"], port=8000, cwd="."))),
    ("launch_bad_port", launch(dict(CONF, port=65536), dict(CONF, name="b", port=-1), dict(CONF, name="c", port="3000"))),
    ("launch_cwd_escape", launch(dict(CONF, cwd="../outside"), dict(CONF, name="abs", cwd="/etc"), dict(CONF, name="drive", cwd="C:\\x"))),
    ("launch_control_chars", launch(dict(CONF, name="a\u0001b"), dict(CONF, name="n", runtimeArgs=["a\nb"]))),
    ("launch_env_odd", launch(dict(CONF, env={"A": 1}), dict(CONF, name="e2", env={"": "x", "B=C": "d"}))),
    ("launch_duplicate_names", launch(CONF, CONF)), ("launch_many", launch(*[dict(CONF, name="c%d" % i) for i in range(70)])),
    ("launch_long_args", launch(dict(CONF, runtimeArgs=["a" * 5000]))), ("launch_version_2", launch(CONF, version="2.0.0")),
    ("launch_not_list", '{"version":"0.0.1","configurations":{}}'), ("launch_comments", '// jsonc\n{"configurations":[/* x */]}'),
    ("package_scripts", js({"name": "app", "scripts": {"dev": "vite --port 5174", "start": "node server.js", "build": "tsc", "serve": "next dev -p 3001"}})),
    ("package_odd_scripts", js({"scripts": {"dev": 5, "": "x", "test": "jest", "a\nb": "c", "start": "PORT=8080 node ."}})),
    ("package_no_scripts", js({"name": "x", "version": "1.0.0"})),
    ("script_vite", "vite --host 0.0.0.0 --port=5175"), ("script_port_env", "PORT=4000 next start"), ("script_flags_repeat", "serve -p 1 -p 2 --port 3 --port=70000"),
    ("script_quoted", "sh -c \"python -m http.server 9000\" && echo '--port 1'"), ("empty", ""),
])

# --- smtp_session: lines of a session -------------------------------------------
each("smtp_session", [
    ("helo_mail", "HELO c\nMAIL FROM:<a@x.test>\nRCPT TO:<b@x.test>\nDATA\nSubject: s\n\nbody\n.\nQUIT\n"),
    ("ehlo_size", "EHLO c\nMAIL FROM:<a@x.test> SIZE=99999999999\nRCPT TO:<b@x.test>\n"),
    ("dot_stuffing", "EHLO c\nMAIL FROM:<a@x>\nRCPT TO:<b@x>\nDATA\n..leading dot\n.\n"),
    ("no_helo", "MAIL FROM:<a@x>\nRCPT TO:<b@x>\nDATA\n"), ("rcpt_before_mail", "EHLO c\nRCPT TO:<b@x>\n"),
    ("null_sender", "EHLO c\nMAIL FROM:<>\nRCPT TO:<b@x>\nDATA\nx\n.\n"), ("bad_address", "EHLO c\nMAIL FROM:a@x\nMAIL FROM:<a@x\nRCPT TO:<>\n"),
    ("many_rcpt", "EHLO c\nMAIL FROM:<a@x>\n" + "".join("RCPT TO:<r%d@x>\n" % i for i in range(120))),
    ("lowercase", "ehlo c\nmail from:<a@x>\nrcpt to:<b@x>\ndata\nx\n.\n"), ("starttls", "EHLO c\nSTARTTLS\n"),
    ("auth_cancel", "EHLO c\nAUTH LOGIN\n*\nAUTH PLAIN\n*\n"), ("auth_bad_base64", "EHLO c\nAUTH PLAIN !!!\nAUTH CRAM-MD5\n"),
    ("vrfy_expn", "VRFY root\nEXPN list\nHELP\nTURN\n"), ("unknown", "XYZZY\n\n   \n"), ("two_messages", "EHLO c\n" + "MAIL FROM:<a@x>\nRCPT TO:<b@x>\nDATA\nm\n.\n" * 2),
    ("rset_mid_data", "EHLO c\nMAIL FROM:<a@x>\nRCPT TO:<b@x>\nDATA\nRSET\n.\n"), ("bdat", "EHLO c\nMAIL FROM:<a@x>\nRCPT TO:<b@x>\nBDAT 5 LAST\nhello\n"),
    ("utf8_address", "EHLO c\nMAIL FROM:<j\u00f6rg@b\u00fccher.example> SMTPUTF8\nRCPT TO:<x@x>\n"),
])

# --- sql_scan: statements of the extensions' SQLite connections ---------------
each("sql_scan", [
    ("select", "SELECT id, name FROM users WHERE id = ?1;"), ("pragma", "PRAGMA journal_mode=WAL; PRAGMA writable_schema = 1"),
    ("attach_quoted", "ATTACH DATABASE '/tmp/x.db' AS \"x\""), ("detach", "DETACH x"), ("vacuum_plain", "VACUUM"),
    ("load_extension", "SELECT load_extension('/tmp/evil.so')"), ("create_trigger", "CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END;"),
    ("with_cte", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c LIMIT 5"),
    ("comment_hides", "SELECT 1 -- ; ATTACH 'x' AS y\n; /* ATTACH */ SELECT 2"), ("unterminated_string", "SELECT 'abc"),
    ("unterminated_comment", "SELECT 1 /* never"), ("blob_literal", "SELECT x'00ff', X'AB'"), ("numbers", "SELECT 1e10, .5, 0x1F, 1_000"),
    ("unicode_ident", "SELECT \"caf\u00e9\" FROM \u00fcber"), ("many_statements", ";".join("SELECT %d" % i for i in range(30))),
    ("only_semicolons", ";;;;"), ("empty", ""), ("nul", "SELECT 1\0; ATTACH 'x' AS y"), ("begin_commit", "BEGIN IMMEDIATE; INSERT INTO t VALUES(1); COMMIT"),
])

# --- sse_body: the cut and charset byte, then the body --------------------------
for i, (label, body) in enumerate([
    ("openai_deltas", 'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\ndata: {"choices":[{"delta":{"content":"lo"}}]}\n\ndata: [DONE]\n\n'),
    ("anthropic_events", 'event: message_start\ndata: {"type":"message_start"}\n\nevent: content_block_delta\ndata: {"type":"content_block_delta","delta":{"text":"hi"}}\n\n'),
    ("crlf", "data: a\r\n\r\ndata: b\r\n\r\n"), ("cr_only", "data: a\r\rdata: b\r\r"), ("utf16le_body", "data: x\n\n".encode("utf-16-le")),
    ("utf16be_bom", b"\xfe\xff" + "data: y\n\n".encode("utf-16-be")), ("shift_jis", "data: \u3053\u3093\n\n".encode("shift_jis")),
    ("iso2022", "data: \u3053\u3093\n\n".encode("iso2022_jp")), ("latin1", "data: caf\u00e9\n\n".encode("latin-1")),
    ("gbk", "data: \u4e2d\u6587\n\n".encode("gbk")), ("refusal_json", '{"error":{"message":"quota exceeded","type":"insufficient_quota"}}'),
    ("refusal_html", "<html><body><h1>502 Bad Gateway</h1></body></html>"), ("no_trailing_blank", "data: last"),
    ("comments_and_ids", ": ping\nid: 5\nretry: 10\ndata: z\n\n"), ("invalid_utf8", b"data: \xff\xfe\xc3\n\n"), ("empty", b""),
    ("data_no_space", "data:x\ndata:  y\n\n"), ("nul", b"data: a\0b\n\n"), ("long_line", "data: " + "w" * 3000 + "\n\n"),
]):
    add("sse_body", label, bytes([i]) + b(body))

# --- sync_replies: push and pull replies ----------------------------------------
CHANGE = {"entity_type": "requests", "entity_id": "r1", "op": "upsert", "version": 1, "server_seq": 5, "data": {"name": "x"}}
for label, reply in [
    ("pull_empty", {"changes": [], "max_seq": 0, "has_more": False}),
    ("pull_delete", {"changes": [dict(CHANGE, op="delete", data=None)], "max_seq": 6, "has_more": True}),
    ("pull_many_types", {"changes": [dict(CHANGE, entity_type=t, entity_id=t[0]) for t in ["collections", "folders", "requests", "environments", "documents", "boards"]], "max_seq": 9, "has_more": False}),
    ("pull_unknown_op", {"changes": [dict(CHANGE, op="merge")], "max_seq": 1}), ("pull_seq_huge", {"changes": [dict(CHANGE, server_seq=18446744073709551615)], "max_seq": 18446744073709551615}),
    ("pull_seq_negative", {"changes": [dict(CHANGE, server_seq=-1, version=-2)], "max_seq": -1}), ("pull_seq_float", {"changes": [dict(CHANGE, version=1.5)], "max_seq": 2.5}),
    ("pull_missing_fields", {"changes": [{"entity_id": "x"}]}), ("pull_changes_object", {"changes": {}, "max_seq": 1}),
    ("pull_data_string", {"changes": [dict(CHANGE, data="{\"name\":1}")], "max_seq": 5}),
    ("push_conflict", {"results": [{"entity_id": "a", "entity_type": "requests", "status": "conflict", "version": 3, "server_data": {"name": "theirs"}}], "server_time": 2}),
    ("push_rejected", {"results": [{"entity_id": "a", "entity_type": "requests", "status": "rejected", "error": "too_large"}]}),
    ("push_unknown_status", {"results": [{"entity_id": "a", "entity_type": "requests", "status": "maybe"}]}),
    ("push_empty", {"results": []}), ("push_results_null", {"results": None, "server_time": "now"}),
    ("unicode_ids", {"changes": [dict(CHANGE, entity_id="\u00e9\U0001f600")], "max_seq": 5}),
]:
    add("sync_replies", label, js(reply))
each("sync_replies", [("not_json", "<html>502</html>"), ("array", "[]"), ("deep", "[" * 300 + "]" * 300), ("empty", "")])

# --- team_item_reply: two bytes of status, a type byte, then the body ----------
for status, kind, label, body in [
    (200, 0, "sftp_key", {"item_type": "sftp", "data": {"host": "h", "port": "2222", "username": "u", "privateKey": "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----", "passphrase": "p"}}),
    (200, 0, "password_item", {"item_type": "password", "data": {"username": "u", "password": "p", "url": "https://x"}}),
    (200, 0, "no_data", {"item_type": "sftp"}), (200, 0, "data_string", {"item_type": "sftp", "data": "{}"}),
    (200, 1, "no_content_type", {"item_type": "note", "data": {"text": "n"}}), (200, 2, "utf16_declared", {"item_type": "sftp", "data": {}}),
    (404, 0, "not_found", {"error": "item_not_found"}), (403, 0, "forbidden", {"error": "not a member of this team", "code": "forbidden"}),
    (401, 3, "html_401", "<html><title>Sign in</title></html>"), (500, 0, "server_error_long", {"error": "e" * 600}),
    (502, 3, "html_cp1252", "<p>Bad gateway \x93quoted\x94</p>"), (429, 0, "rate_limit", {"error": "rate limited", "retry_after": 5}),
    (200, 0x80, "cut_body", '{"item_type":"sftp","data":{"host":"h'), (204, 0, "no_content", ""), (301, 0, "redirect", "moved"),
]:
    text = body if isinstance(body, str) else js(body)
    add("team_item_reply", label + ".bin", struct.pack(">HB", status - 100, kind) + b(text))

# --- terminal_audit: two generations split at the first NUL --------------------
DECISION = {"kind": "decision", "at": 5, "approvalId": "a1", "connId": "c1", "connName": "Box", "host": "h", "username": "u", "port": 22,
            "command": "ls", "decision": "approved", "serverPort": 8762, "runMode": "background"}
OUTCOME = {"kind": "outcome", "at": 6, "approvalId": "a1", "outcome": "completed", "exitCode": 0, "durationMs": 3, "stdoutBytes": 1, "stderrBytes": 0, "serverPort": 8762}
for label, text in [
    ("denied", js(dict(DECISION, decision="denied")) + "\n"), ("put_file", js(dict(DECISION, command=None, path="/etc/x", decision="approved", runMode="foreground")) + "\n"),
    ("outcome_failed", js(dict(OUTCOME, outcome="failed", exitCode=None, error="timed out")) + "\n"),
    ("outcome_before_decision", js(OUTCOME) + "\n" + js(DECISION) + "\n"), ("duplicate_ids", (js(DECISION) + "\n") * 3),
    ("unknown_kind", '{"kind":"other","at":1}\n'), ("truncated_last_line", js(DECISION) + "\n" + js(OUTCOME)[:40]),
    ("blank_and_garbage", "\n\n{not json}\n[]\n5\n"), ("crlf", js(DECISION) + "\r\n" + js(OUTCOME) + "\r\n"),
    ("odd_types", js(dict(DECISION, at="5", port=70000, serverPort=-1)) + "\n"), ("long_command", js(dict(DECISION, command="x" * 3000)) + "\n"),
    ("invalid_utf8", b'{"kind":"decision","at":1,"approvalId":"\xff","command":"\xfe"}\n'), ("older_generation_only", "\0" + js(DECISION) + "\n"),
    ("both_generations", js(dict(DECISION, approvalId="new")) + "\n\0" + js(dict(DECISION, approvalId="old", at=1)) + "\n" + js(dict(OUTCOME, approvalId="old")) + "\n"),
    ("many_entries", "".join(js(dict(DECISION, approvalId="a%d" % i, at=i)) + "\n" for i in range(60))), ("empty", ""),
    ("nul_only", "\0\0\0"), ("unicode", js(dict(DECISION, connName="B\u00f6x \U0001f600", command="echo \u202e")) + "\n"),
]:
    add("terminal_audit", label, text)

# --- terminal_tools: an agent's arguments object -------------------------------
each("terminal_tools", [
    ("run_minimal", '{"connId":"c1","command":"uptime"}'), ("run_background", '{"connId":"c1","command":"make","runInBackground":true,"timeoutSeconds":0}'),
    ("run_empty_command", '{"connId":"c1","command":"   "}'), ("run_multiline", '{"connId":"c1","command":"cd /srv &&\\nrm -rf build"}'),
    ("run_control_chars", '{"connId":"c1","command":"echo \\u001b[31m\\u0007"}'), ("run_long", js({"connId": "c1", "command": "x" * 5000})),
    ("put_text", js({"connId": "c1", "path": "/srv/app/.env", "content": "A=1\nB=2\n" * 30, "mode": 384})),
    ("put_binary_base64", js({"connId": "c1", "path": "/tmp/b", "contentBase64": base64.b64encode(bytes(range(256))).decode()})),
    ("put_both", '{"connId":"c1","path":"/x","content":"a","contentBase64":"YQ=="}'), ("put_relative", '{"connId":"c1","path":"relative/x","content":""}'),
    ("put_mode_string", '{"connId":"c1","path":"/x","content":"a","mode":"0644"}'), ("put_mode_big", '{"connId":"c1","path":"/x","content":"a","mode":99999}'),
    ("put_long_lines", js({"connId": "c1", "path": "/x", "content": ("y" * 400 + "\n") * 20})), ("put_invalid_base64", '{"connId":"c1","path":"/x","contentBase64":"!!"}'),
    ("result_id", '{"approvalId":"a1"}'), ("result_bad", '{"approvalId":5}'), ("conn_team", '{"connId":"team:t1/c","command":"ls"}'),
    ("not_object", "[]"), ("empty_object", "{}"), ("unicode_preview", js({"connId": "c1", "path": "/x", "content": "\u202e\u0000\U0001f600" * 50})),
])

# --- utf8: repair -----------------------------------------------------------------
each("utf8", [
    ("ascii", "hello"), ("two_byte", "\u00e9\u00f1"), ("three_byte", "\u20ac\u2603"), ("four_byte", "\U0001f600\U0010ffff"),
    ("lone_continuation", b"\x80"), ("truncated_two", b"\xc3"), ("truncated_three", b"\xe2\x82"), ("truncated_four", b"\xf0\x9f\x98"),
    ("overlong_slash", b"\xc0\xaf"), ("overlong_three", b"\xe0\x80\xaf"), ("surrogate_high", b"\xed\xa0\x80"), ("surrogate_low", b"\xed\xbf\xbf"),
    ("above_max", b"\xf4\x90\x80\x80"), ("f5_ff", b"\xf5\xf8\xfc\xfe\xff"), ("nul", b"a\0b"), ("bom", b"\xef\xbb\xbf"),
    ("noncharacters", "\ufdd0\ufffe\uffff".encode("utf-8", "surrogatepass")), ("replacement", "\ufffd"), ("mixed_bad_good", b"\xe2\x82\xac\xe2\x82x\xf0\x9f\x98\x80\xff"),
    ("empty", b""), ("latin1_text", "na\u00efve caf\u00e9".encode("latin-1")),
])

# --- vault_cloud_answers: the meta answer and the stale listing ---------------
META_PAYLOAD = js({"v": 1, "kdf": {"v": 2, "keyCheck": "x", "epoch": 2, "wraps": {}}, "sn": "AAAAAAAAAAAAAAAA", "sc": "AA=="})
for label, answer in [
    ("meta_no_payload", {"found": True, "vault_id": "v", "version": 1, "server_seq": 1}),
    ("meta_payload_object", {"found": True, "vault_id": "v", "payload": {"v": 1}, "version": 1}),
    ("meta_payload_bad", {"found": True, "vault_id": "v", "payload": "{not json", "version": 2}),
    ("meta_payload_newer", {"found": True, "vault_id": "v", "payload": js({"v": 9, "kdf": {"v": 7}}), "version": 3}),
    ("meta_found_null", {"found": None}), ("meta_vault_id_number", {"found": True, "vault_id": 5, "payload": META_PAYLOAD}),
    ("meta_kdf_wraps", {"found": True, "vault_id": "v", "payload": js({"v": 1, "kdf": {"v": 2, "keyCheck": "k", "epoch": 3, "wraps": {"passphrase": {"nonce": "AAAA", "ct": "AA=="}, "recovery": {"nonce": "!!", "ct": 5}}}, "sn": "", "sc": ""}), "version": 4}),
    ("meta_version_negative", {"found": True, "vault_id": "v", "payload": META_PAYLOAD, "version": -1, "server_seq": 18446744073709551615}),
    ("stale_empty", {"epoch": 1, "rows": []}), ("stale_epoch_string", {"epoch": "2", "rows": []}),
    ("stale_rows_odd", {"epoch": 2, "rows": [None, 5, {"uid": ""}, {"uid": "x", "payload": None}, {"payload": "p"}]}),
    ("stale_many", {"epoch": 3, "rows": [{"uid": "u%d" % i, "payload": "{\"v\":1}", "version": i, "vault_id": "v"} for i in range(40)]}),
    ("stale_rows_object", {"epoch": 2, "rows": {}}),
]:
    add("vault_cloud_answers", label, js(answer))
each("vault_cloud_answers", [("not_json", "<html>"), ("array", "[]"), ("empty", ""), ("invalid_utf8", b'{"found":true,"vault_id":"\xff"}')])

# --- vault_export: envelopes opened with the fuzz password ---------------------
with open(os.path.join(CORPUS, "vault_export", "sealed.json"), encoding="utf-8") as fh:
    SEALED = json.load(fh)
KDF = SEALED["kdf"]
for label, change in [
    ("kdf_cost_huge", {"kdf": dict(KDF, mCostKib=4194304, tCost=100)}), ("kdf_cost_zero", {"kdf": dict(KDF, mCostKib=0, tCost=0, pCost=0)}),
    ("kdf_algo_other", {"kdf": dict(KDF, algo="scrypt")}), ("kdf_salt_short", {"kdf": dict(KDF, salt="c3M=")}),
    ("kdf_salt_bad", {"kdf": dict(KDF, salt="***")}), ("kdf_missing", {"kdf": None}), ("kdf_strings", {"kdf": dict(KDF, mCostKib="8", tCost="1")}),
    ("nonce_short", {"nonce": "bm5u"}), ("nonce_bad", {"nonce": "!!"}), ("ct_tampered", {"ct": "A" + SEALED["ct"][1:]}),
    ("ct_short", {"ct": "AAAA"}), ("ct_empty", {"ct": ""}), ("version_2", {"version": 2}), ("format_other", {"format": "other-export"}),
    ("extra_members", {"note": "x", "items": []}),
]:
    add("vault_export", label + ".json", js(dict(SEALED, **change)))
PLAIN_ITEM = {"type": "login", "name": "Mail", "data": {"username": "u", "password": "p", "url": "https://m.example"}, "favorite": True}
each("vault_export", [
    ("plaintext_kinds.json", js({"version": 1, "exportedAt": "2026-12-18T10:00:00Z", "items": [PLAIN_ITEM, {"type": "sftp", "name": "Box", "data": {"host": "h", "port": 22}},
                                                                                             {"type": "card", "name": "C", "data": {"number": "4111"}}]})),
    ("plaintext_bad_items.json", js({"version": 1, "items": [None, 5, {"type": 1}, {"name": "no type"}]})), ("not_json.json", "sealed?"),
    ("truncated.json", js(SEALED)[:60]),
])

# --- vault_items: the snapshot, passkey arrays, item data and UTC seconds ------
with open(os.path.join(CORPUS, "vault_items", "snapshot.json"), encoding="utf-8") as fh:
    SNAPSHOT = json.load(fh)
ITEM = SNAPSHOT["items"][0]
for label, value in [
    ("snapshot_empty_items", dict(SNAPSHOT, items=[])), ("snapshot_live_item", dict(SNAPSHOT, items=[dict(ITEM, deleted=False, nonce="bm9uY2U=", data="Y3Q=")])),
    ("snapshot_two_items", dict(SNAPSHOT, items=[ITEM, dict(ITEM, id="b", item_type="login", name="L")])),
    ("snapshot_bad_meta", dict(SNAPSHOT, meta={"version": "x"})), ("snapshot_kdf", dict(SNAPSHOT, meta=dict(SNAPSHOT["meta"], kdf=js({"v": 2, "m": 65536})))),
    ("snapshot_item_types", dict(SNAPSHOT, items=[dict(ITEM, id=str(i), item_type=t) for i, t in enumerate(["note", "login", "sftp", "database", "card", "passkey", "unknown"])])),
    ("item_data_login", {"url": "https://Example.COM/login", "username": "Ann", "password": "p", "totp": "otpauth://totp/x?secret=ABC"}),
    ("item_data_sftp", {"host": "h.example", "port": 22, "username": "deploy", "protocol": "sftp", "initialPath": "/srv"}),
    ("item_data_database", {"engine": "postgres", "host": "db", "port": "5432", "database": "app", "username": "u"}),
    ("item_data_odd", {"url": 5, "username": None, "tags": ["a", 1], "nested": {"deep": {"x": "y"}}}),
    ("passkeys_two", [{"v": 1, "credentialId": "AAAAAAAAAAAAAAAAAAAAAA", "rpId": "example.com", "alg": -7}, {"v": 2, "credentialId": "x"}]),
]:
    add("vault_items", label + ".json", js(value))
each("vault_items", [("time_leap.txt", "2016-12-31T23:59:60Z"), ("time_offset.txt", "2024-02-29T12:00:00+05:30"), ("time_frac.txt", "2024-01-01T00:00:00.123456789Z"),
                     ("time_lower.txt", "2024-01-01t00:00:00z"), ("time_year_0.txt", "0000-01-01T00:00:00Z"), ("time_bad.txt", "2024-1-1T0:0:0Z"),
                     ("unicode_name.json", js({"name": "\u0130stanbul \u03a3\u03a3", "username": "\u00df"})), ("empty.txt", "")])

# --- vault_readers: kdf blocks, wraps, re-key records and payloads -------------
with open(os.path.join(CORPUS, "vault_readers", "kdf"), encoding="utf-8") as fh:
    KDF_BLOCK = json.load(fh)
for label, value in [
    ("kdf_v1", dict(KDF_BLOCK, v=1)), ("kdf_v3", dict(KDF_BLOCK, v=3)), ("kdf_costs_huge", dict(KDF_BLOCK, m=4294967295, t=4294967295, p=255)),
    ("kdf_costs_zero", dict(KDF_BLOCK, m=0, t=0, p=0)), ("kdf_salt_bad", dict(KDF_BLOCK, salt="@@")), ("kdf_no_wraps", {k: v for k, v in KDF_BLOCK.items() if k != "wraps"}),
    ("kdf_recovery_wrap", dict(KDF_BLOCK, wraps={"passphrase": {"nonce": "AAAAAAAAAAAAAAAA", "ct": "AA=="}, "recovery": {"nonce": "AAAAAAAAAAAAAAAA", "ct": "AAAA"}})),
    ("kdf_wrap_odd", dict(KDF_BLOCK, wraps={"passphrase": "x", "other": {"nonce": 1}})), ("kdf_epoch_negative", dict(KDF_BLOCK, epoch=-1)),
    ("payload_login", {"v": 1, "kind": "login", "data": {"username": "a", "password": "b"}}), ("payload_v2", {"v": 2, "kind": "note", "data": {}}),
    ("payload_no_kind", {"v": 1, "data": {}}), ("payload_data_string", {"v": 1, "kind": "note", "data": "x"}),
    ("meta_payload", json.loads(META_PAYLOAD)), ("rekey", {"v": 1, "epoch": 3, "from": 2, "items": [{"uid": "a", "nonce": "AAAA", "ct": "AA=="}]}),
]:
    add("vault_readers", label, js(value))
each("vault_readers", [("time_offset", "2026-01-01T01:00:00+01:00"), ("time_bad", "2026-02-30T00:00:00Z"), ("not_json", "{"), ("empty", "")])

# --- vault_sync_readers ----------------------------------------------------------
for label, value in [
    ("meta_kdf_older", {"v": 1, "kdf": {"v": 2, "epoch": 1, "keyCheck": "x", "updatedAt": "2025", "wraps": {}}, "sn": "AAAA", "sc": "AA=="}),
    ("meta_kdf_newer_epoch", {"v": 1, "kdf": {"v": 2, "epoch": 99, "keyCheck": "y", "updatedAt": "2027", "wraps": {}}, "sn": "", "sc": ""}),
    ("meta_v_string", {"v": "2", "kdf": {}}), ("meta_v_float", {"v": 1.5}), ("meta_v_huge", {"v": 18446744073709551615}),
    ("settings_odd", {"syncDefault": "maybe", "bridgeEnabled": "yes", "rev": -1, "createdAt": 5}), ("settings_extra", {"syncDefault": "off", "future": {"a": 1}}),
    ("item_meta", {"name": "n", "favorite": True, "syncMode": "off", "idx": {"url": "x"}}), ("item_v2", {"v": 2, "n": "AAAA", "c": "AA=="}),
    ("item_bad_nonce", {"v": 1, "n": "!!", "c": "AA==", "mn": "", "mc": ""}), ("item_no_meta", {"v": 1, "n": "h47DHnqFlxQDPp3s", "c": "AA=="}),
    ("newer_quick_look", {"kdf": {"v": 3}, "v": 1}), ("member_order", {"sc": "", "sn": "", "kdf": {"wraps": {}, "v": 2}, "v": 1}),
]:
    add("vault_sync_readers", label, js(value))
each("vault_sync_readers", [("spaced", '{ "v" : 2 , "kdf" : { "v" : 3 } }'), ("dup_v", '{"v":1,"v":3}'), ("escaped_key", '{"\\u0076":2}'),
                            ("not_json", "v=2"), ("empty", ""), ("truncated", '{"v": 2, "kdf": {"v"')])

# --- whatwg_url -------------------------------------------------------------------
add_harvest("whatwg_url", "test", harvest(["tests/core"], r"^(https?|wss?|file|ftp|data|mailto|blob|javascript|sc):", 30))
each("whatwg_url", [("userinfo", "https://user:p%40ss@host.example:8443/a/b?c=d#e"), ("ipv4_hex", "http://0x7f.1/"), ("ipv4_overflow", "http://256.256.256.256/"),
                    ("ipv6_zone", "http://[fe80::1%25eth0]/"), ("percent_host", "http://%41.example/"), ("tab_newline", "ht\ttp://ex\nample.com/"),
                    ("backslashes", "http:\\\\host\\path"), ("mailto", "mailto:a@b.example?subject=hi"), ("data", "data:text/plain;base64,SGk="),
                    ("blob", "blob:https://example.com/uuid"), ("punycode", "http://xn--bcher-kva.example/"), ("empty", ""),
                    ("dot_segments", "http://h/a/./b/../../c/%2e%2E/d"), ("query_utf8", "http://h/?q=\u00e9&r=%FF"), ("long_host", "http://" + "a." * 200 + "com/")])

# --- ws_handshake: the URL, then \\x01-separated header names and values -------
each("ws_handshake", [
    ("plain", "ws://127.0.0.1:9001/socket"), ("wss_path_query", "wss://echo.example/ws?token=a%20b&x=1"),
    ("protocol_header", "ws://h/\x01Sec-WebSocket-Protocol\x01chat, superchat"), ("origin_header", "ws://h/\x01Origin\x01http://localhost:5173"),
    ("auth_header", "ws://h/\x01Authorization\x01Bearer abc"), ("cookie", "ws://h/\x01Cookie\x01a=1; b=2"),
    ("header_cr", "ws://h/\x01X-A\x01one\rtwo"), ("header_name_space", "ws://h/\x01X A\x01v"), ("header_name_colon", "ws://h/\x01X:A\x01v"),
    ("header_empty_name", "ws://h/\x01\x01v"), ("reserved_header", "ws://h/\x01Sec-WebSocket-Key\x01x"), ("upgrade_header", "ws://h/\x01Upgrade\x01h2c"),
    ("http_scheme", "http://h/"), ("no_host", "ws:///path"), ("userinfo", "ws://u:p@h/"), ("port_big", "ws://h:70000/"),
    ("fragment", "ws://h/#frag"), ("unicode_value", "ws://h/\x01X-Name\x01J\u00f6rg"), ("invalid_utf8_value", b"ws://h/\x01X\x01\xff"),
    ("many_headers", "ws://h/" + "".join("\x01X-%d\x01v" % i for i in range(40))),
])

# --- tunnel_local_answer: a byte (bit 0: HEAD), then the local answer ----------
def answer(status_line, headers, body=b""):
    return b(status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n") + b(body)


HTML = b"<!doctype html><html><body><h1>Local app</h1>" + b"<p>row</p>" * 40 + b"</body></html>"
for head, label, text in [
    (0, "ok_length", answer("HTTP/1.1 200 OK", ["Content-Type: text/html; charset=utf-8", "Content-Length: %d" % len(HTML)], HTML)),
    (0, "ok_json", answer("HTTP/1.1 201 Created", ["Content-Type: application/json", "Location: /items/7", "Content-Length: 11"], '{"id":7}\n  ')),
    (0, "chunked", answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked", "Content-Type: text/plain"], "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n")),
    (0, "chunked_bad_size", answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], "zz\r\nhello\r\n0\r\n\r\n")),
    (0, "chunked_unfinished", answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], "a\r\nhel")),
    (0, "until_close", answer("HTTP/1.1 200 OK", ["Content-Type: text/plain", "Connection: close"], "streamed until the peer closes")),
    (0, "http10", answer("HTTP/1.0 200 OK", ["Content-Type: text/plain"], "old server body")),
    (0, "no_content", answer("HTTP/1.1 204 No Content", ["X-Request-Id: 1"])),
    (0, "not_modified", answer("HTTP/1.1 304 Not Modified", ["ETag: \"abc\"", "Content-Length: 500"])),
    (1, "head_length", answer("HTTP/1.1 200 OK", ["Content-Length: 123456", "Content-Type: application/octet-stream"])),
    (1, "head_chunked", answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"])),
    (0, "continue_then_ok", b"HTTP/1.1 100 Continue\r\n\r\n" + answer("HTTP/1.1 200 OK", ["Content-Length: 2"], "ok")),
    (0, "early_hints", answer("HTTP/1.1 103 Early Hints", ["Link: </app.css>; rel=preload"]) + answer("HTTP/1.1 200 OK", ["Content-Length: 1"], "x")),
    (0, "switching_protocols", answer("HTTP/1.1 101 Switching Protocols", ["Upgrade: websocket", "Connection: Upgrade"], b"\x81\x02hi")),
    (0, "hop_by_hop", answer("HTTP/1.1 200 OK", ["Connection: keep-alive, X-Private", "Keep-Alive: timeout=5", "X-Private: secret", "Proxy-Authenticate: Basic",
                                                 "TE: trailers", "Trailer: X-T", "Upgrade: h2c", "Proxy-Connection: close", "Content-Length: 0"])),
    (0, "non_utf8_header", b"HTTP/1.1 200 OK\r\nX-Name: caf\xe9\r\nSet-Cookie: a=\xff\xfe\r\nContent-Length: 0\r\n\r\n"),
    (0, "many_cookies", answer("HTTP/1.1 302 Found", ["Location: http://localhost:3000/login"] + ["Set-Cookie: c%d=v; HttpOnly" % i for i in range(30)] + ["Content-Length: 0"])),
    (0, "mixed_case_names", answer("HTTP/1.1 200 OK", ["CONTENT-TYPE: text/plain", "x-MiXeD: v", "content-length: 3"], "abc")),
    (0, "length_twice_same", answer("HTTP/1.1 200 OK", ["Content-Length: 3", "Content-Length: 3"], "abc")),
    (0, "length_conflict", answer("HTTP/1.1 200 OK", ["Content-Length: 3", "Content-Length: 4"], "abcd")),
    (0, "length_and_chunked", answer("HTTP/1.1 200 OK", ["Content-Length: 100", "Transfer-Encoding: chunked"], "3\r\nabc\r\n0\r\n\r\n")),
    (0, "length_short_body", answer("HTTP/1.1 200 OK", ["Content-Length: 1000"], "only a little")),
    (0, "length_long_body", answer("HTTP/1.1 200 OK", ["Content-Length: 2"], "much more than two bytes")),
    (0, "bare_lf", b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"), (0, "obs_fold", b"HTTP/1.1 200 OK\r\nX-Long: a\r\n  folded\r\nContent-Length: 0\r\n\r\n"),
    (0, "status_odd", b"HTTP/1.1 999 Whatever\r\nContent-Length: 0\r\n\r\n"), (0, "status_short", b"HTTP/1.1 20 OK\r\n\r\n"),
    (0, "status_no_reason", b"HTTP/1.1 404\r\nContent-Length: 9\r\n\r\nnot found"), (0, "not_http", b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
    (0, "empty", b""), (0, "head_cut", b"HTTP/1.1 200 OK\r\nContent-Ty"), (0, "header_no_colon", b"HTTP/1.1 200 OK\r\nbroken\r\n\r\n"),
    (0, "server_error", answer("HTTP/1.1 500 Internal Server Error", ["Content-Type: text/plain", "Content-Length: 21"], "Traceback: boom\n" + "     ")),
    (0, "gzip_body", answer("HTTP/1.1 200 OK", ["Content-Encoding: gzip", "Content-Length: %d" % len(gz(b"zipped"))]) + gz(b"zipped")),
    (0, "nul_in_body", answer("HTTP/1.1 200 OK", ["Content-Length: 5"], b"a\0b\0c")),
]:
    add("tunnel_local_answer", label, bytes([head]) + text)

# --- ftp_listing: a byte (bit 0: SIZE reply), then the bytes ------------------
UNIX = ["drwxr-xr-x   2 ftp      ftp          4096 Dec 18 10:00 pub", "-rw-r--r--   1 ftp      ftp        12345 Jan  5  2024 readme.txt",
        "lrwxrwxrwx   1 ftp      ftp             7 Dec 18 10:00 latest -> pub/v2", "-rw-------   1 1000     1000   4294967296 Feb 29 23:59 big.iso"]
DOS = ["12-18-26  10:00AM       <DIR>          Folder", "12-18-26  10:00PM              1234 file name.txt", "01-01-70  12:00AM                 0 zero.bin"]
for label, lines, end in [
    ("proftpd_unix", ["total 12"] + UNIX, "\r\n"), ("iis_dos", DOS, "\r\n"), ("lf_only", UNIX, "\n"), ("cr_only", UNIX, "\r"),
    ("no_final_newline", UNIX[:2], "\r\n"), ("blank_lines", ["", UNIX[0], "", "", UNIX[1], ""], "\r\n"),
    ("dot_entries", ["drwxr-xr-x 2 ftp ftp 4096 Dec 18 10:00 .", "drwxr-xr-x 2 ftp ftp 4096 Dec 18 10:00 ..", UNIX[1]], "\r\n"),
    ("unsafe_names", ["-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 a/b", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 C:evil", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 back\\slash"], "\r\n"),
    ("spaces_in_names", ["-rw-r--r-- 1 ftp ftp 10 Dec 18 10:00  leading space", "-rw-r--r-- 1 ftp ftp 10 Dec 18 10:00 trailing space ", "drwxr-xr-x 2 ftp ftp 4096 Dec 18 10:00 two  spaces"], "\r\n"),
    ("numeric_owner_no_group", ["-rw-r--r-- 1 1000 7 Dec 18 10:00 nogroup", "-rw-r--r-- 1 u g 5 2024-01-02 03:04 isodate"], "\r\n"),
    ("unicode_names", ["-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 r\u00e9sum\u00e9.pdf", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 \u65e5\u672c.txt", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 \u03a3\u03a3\u03a3"], "\r\n"),
    ("devices_and_sockets", ["crw-rw-rw- 1 root root 1, 3 Dec 18 10:00 null", "brw-rw---- 1 root disk 8, 0 Dec 18 10:00 sda", "srwxrwxrwx 1 u u 0 Dec 18 10:00 sock", "prw-r--r-- 1 u u 0 Dec 18 10:00 fifo"], "\n"),
    ("odd_dates", ["-rw-r--r-- 1 ftp ftp 1 Feb 30 10:00 feb30", "-rw-r--r-- 1 ftp ftp 1 Dec 32 1999 dec32", "-rw-r--r-- 1 ftp ftp 1 Foo 18 10:00 badmonth", "-rw-r--r-- 1 ftp ftp 1 Jan 1 1601 old"], "\r\n"),
    ("size_overflow", ["-rw-r--r-- 1 ftp ftp 99999999999999999999999 Dec 18 10:00 huge", "-rw-r--r-- 1 ftp ftp -5 Dec 18 10:00 negative"], "\r\n"),
    ("link_arrows", ["lrwxrwxrwx 1 ftp ftp 3 Dec 18 10:00 a -> b -> c", "lrwxrwxrwx 1 ftp ftp 3 Dec 18 10:00 -> x", "lrwxrwxrwx 1 ftp ftp 3 Dec 18 10:00 noarrow"], "\r\n"),
    ("garbage_lines", ["550 No files found", "total 0", "ls: cannot access", "????????? ? ? ? ? ? ? broken"], "\r\n"),
    ("many_entries", ["-rw-r--r-- 1 ftp ftp %d Dec 18 10:00 f%03d.log" % (i * 7, i) for i in range(50)], "\r\n"),
]:
    add("ftp_listing", label, b"\0" + b(end.join(lines) + end))
add("ftp_listing", "latin1_names", b"\0" + b"-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 caf\xe9.txt\r\n-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 \xff\xfe\r\n")
add("ftp_listing", "nul_in_name", b"\0" + b"-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 a\0b\r\n")
add("ftp_listing", "empty", b"\0")
for label, reply in [
    ("size_ok", "213 12345\r\n"), ("size_zero", "213 0\r\n"), ("size_max", "213 18446744073709551615\r\n"), ("size_overflow", "213 18446744073709551616\r\n"),
    ("size_words", "213 12 bytes\r\n"), ("size_leading_space", "213  12\r\n"), ("size_negative", "213 -5\r\n"), ("size_plus", "213 +5\r\n"),
    ("size_not_number", "213 abc\r\n"), ("size_empty", "213\r\n"), ("size_multiline", "213-File status\r\n 77\r\n213 End\r\n"),
    ("not_found", "550 /pub/x: No such file or directory\r\n"), ("ascii_refused", "550 SIZE not allowed in ASCII mode\r\n"),
    ("unknown_command", "500 SIZE not understood\r\n"), ("other_code", "211 12345\r\n"), ("bad_code", "2x3 5\r\n"), ("lf_only", "213 99\n"),
]:
    add("ftp_listing", "reply_" + label, b"\x01" + b(reply))

# --- ftp_list_line: one LIST line ----------------------------------------------
for i, line in enumerate(UNIX + DOS + [
        "drwxr-xr-x 2 ftp ftp 4096 Dec 18 10:00 .", "-rw-r--r-- 1 ftp ftp 1 Feb 29 2024 leap", "-rw-r--r-- 1 ftp ftp 1 Feb 29 2023 notleap",
        "-rw-r--r-- 1 ftp ftp 99999999999999999999999 Dec 18 10:00 huge", "-rw-r--r-- 1 ftp ftp 1 Dec 18 24:61 badtime",
        "lrwxrwxrwx 1 ftp ftp 3 Dec 18 10:00 a -> b -> c", "crw-rw-rw- 1 root root 1, 3 Dec 18 10:00 null", "-rw-r--r-- 1 1000 7 Dec 18 10:00 nogroup",
        "12-31-99  11:59PM                 5 y2k.txt", "02-30-26  13:00PM       <DIR>          badday", "-rw-r--r-- 1 ftp ftp 1 Jan 1 1601 old",
        "total 12", "", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00  two  spaces ", "-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 caf\u00e9"]):
    add("ftp_list_line", "line_%02d" % i, line)
add("ftp_list_line", "latin1", b"-rw-r--r-- 1 ftp ftp 1 Dec 18 10:00 caf\xe9")
add("ftp_list_line", "first_day", "-rw-r--r-- 1 ftp ftp 1 Jan 1 0001 first")

# --- ftp_reply: control replies ----------------------------------------------------
each("ftp_reply", [
    ("greeting", "220 ProFTPD Server (Debian) [127.0.0.1]\n"), ("multiline_feat", "211-Features:\n MDTM\n SIZE\n EPSV\n UTF8\n211 End\n"),
    ("pasv_proftpd", "227 Entering Passive Mode (127,0,0,1,195,80).\n"), ("pasv_port_zero", "227 Entering Passive Mode (127,0,0,1,0,0)\n"),
    ("pasv_big_numbers", "227 Entering Passive Mode (999,0,0,1,300,300)\n"), ("epsv_proftpd", "229 Entering Extended Passive Mode (|||50000|)\n"),
    ("epsv_bad", "229 Entering Extended Passive Mode (|||70000|)\n"), ("epsv_other_delim", "229 ok (!!!4000!)\n"),
    ("pwd_home", '257 "/home/ftp" is the current directory\n'), ("pwd_quotes", '257 "/a ""quoted"" dir" created\n'), ("pwd_unclosed", '257 "/never\n'),
    ("mdtm", "20261218100000"), ("mdtm_fraction", "20261218100000.123"), ("mdtm_bad", "20261332256161"), ("mdtm_year_9999", "99991231235959"),
    ("multiline_other_code", "230-Welcome\n231 wrong end\n230 Login ok\n"), ("code_only", "200\n"), ("bad_code", "2a0 x\n"), ("code_1xx", "150 Opening data\n"),
    ("long_line", "500 " + "x" * 9000 + "\n"),
])


# --- sftp_entries: the folder line, then records --------------------------------
def sftp_record(name, size=None, mtime=None, perms=None, target=None, dangling=False):
    flags = (1 if size is not None else 0) | (2 if mtime is not None else 0) | (4 if perms is not None else 0) | (8 if dangling else 0)
    if target:
        flags |= target << 4
    name = b(name)
    return bytes([flags]) + struct.pack("<QqI", size or 0, mtime or 0, perms or 0) + bytes([len(name)]) + name


FILE, DIR, LINK = 0o100644, 0o40755, 0o120777
for label, folder, records in [
    ("home", "/home/deploy", [sftp_record("app.log", 1234, 1734516000, FILE), sftp_record("src", 4096, 1734516000, DIR), sftp_record(".bashrc", 220, 1700000000, 0o100600)]),
    ("root_folder", "/", [sftp_record("etc", 4096, 0, DIR), sftp_record("vmlinuz", 7, 1, LINK, target=7)]),
    ("trailing_slashes", "/srv///", [sftp_record("x", 1, 1, FILE)]), ("empty_folder", "", [sftp_record("rel", 1, 1, FILE)]),
    ("dot_entries", "/srv", [sftp_record(".", 0, 0, DIR), sftp_record("..", 0, 0, DIR), sftp_record("ok", 0, 0, FILE)]),
    ("unsafe_names", "/srv", [sftp_record("a/b", 1, 1, FILE), sftp_record("C:x", 1, 1, FILE), sftp_record("b\\c", 1, 1, FILE), sftp_record("a\0b", 1, 1, FILE), sftp_record("", 1, 1, FILE)]),
    ("link_to_dir", "/srv", [sftp_record("current", 7, 1, LINK, target=7), sftp_record("releases", 4096, 1, DIR)]),
    ("link_dangling", "/srv", [sftp_record("broken", 9, 1, LINK, dangling=True)]), ("link_target_no_attrs", "/srv", [sftp_record("l", 1, 1, LINK, target=0)]),
    ("no_attributes", "/srv", [sftp_record("bare"), sftp_record("sizeonly", 5)]),
    ("special_bits", "/srv", [sftp_record("setuid", 1, 1, 0o104755), sftp_record("sticky", 1, 1, 0o41777), sftp_record("fifo", 0, 1, 0o10644), sftp_record("sock", 0, 1, 0o140755)]),
    ("extreme_values", "/srv", [sftp_record("max", 18446744073709551615, 9223372036854775807, 0xFFFFFFFF), sftp_record("neg", 0, -9223372036854775808, 0)]),
    ("unicode_names", "/srv/d\u00e9p\u00f4t", [sftp_record("r\u00e9sum\u00e9.pdf", 1, 1, FILE), sftp_record("\u03a3\u039f\u03a6\u0399\u0391\u03a3", 1, 1, DIR), sftp_record("\U0001f600", 1, 1, FILE)]),
    ("latin1_names", "/srv", [sftp_record(b"caf\xe9", 1, 1, FILE), sftp_record(b"\xff\xfe", 1, 1, FILE)]),
    ("case_order", "/srv", [sftp_record(n, 1, 1, FILE) for n in ["b", "B", "a", "\u00c4", "\u00e4", "Z", "_x", "10", "9"]]),
    ("many_entries", "/var/log", [sftp_record("f%03d" % i, i, i, DIR if i % 5 == 0 else FILE) for i in range(60)]),
    ("long_name", "/srv", [sftp_record("n" * 255, 1, 1, FILE)]), ("latin1_folder", b"/srv/caf\xe9", [sftp_record("x", 1, 1, FILE)]),
    ("backslash_folder", "C:\\Users\\deploy", [sftp_record("x", 1, 1, FILE)]), ("cut_record", "/srv", [sftp_record("whole", 1, 1, FILE), sftp_record("cut", 1, 1, FILE)[:10]]),
]:
    add("sftp_entries", label, b(folder) + b"\n" + b"".join(records))

# --- vault_connection: the item type, a line end, then the item's data ---------
SFTP_ITEM = {"host": "127.0.0.1", "port": 2222, "username": "deploy", "password": "pw"}
KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n-----END OPENSSH PRIVATE KEY-----\n"
for label, kind, data in [
    ("sftp_password", "sftp", SFTP_ITEM), ("sftp_key", "sftp", {"host": "h", "username": "git", "privateKey": KEY, "passphrase": "phrase"}),
    ("sftp_key_and_password", "sftp", dict(SFTP_ITEM, privateKey=KEY)), ("ftp_protocol", "sftp", dict(SFTP_ITEM, protocol="ftp", port=None)),
    ("ftps_protocol", "sftp", dict(SFTP_ITEM, protocol="ftps", port="990")), ("protocol_unknown", "sftp", dict(SFTP_ITEM, protocol="scp")),
    ("protocol_upper", "sftp", dict(SFTP_ITEM, protocol="SFTP")), ("port_text_spaces", "sftp", dict(SFTP_ITEM, port=" +22 ")),
    ("port_zero", "sftp", dict(SFTP_ITEM, port=0)), ("port_big", "sftp", dict(SFTP_ITEM, port=65536)), ("port_negative", "sftp", dict(SFTP_ITEM, port=-22)),
    ("port_float", "sftp", dict(SFTP_ITEM, port=22.0)), ("port_bool", "sftp", dict(SFTP_ITEM, port=True)), ("port_empty_text", "sftp", dict(SFTP_ITEM, port="")),
    ("port_hex_text", "sftp", dict(SFTP_ITEM, port="0x16")), ("no_host", "sftp", {"port": 22}), ("host_number", "sftp", {"host": 5}),
    ("empty_secrets", "sftp", dict(SFTP_ITEM, password="", privateKey="", passphrase="")), ("blank_secrets", "sftp", dict(SFTP_ITEM, password="   ", privateKey="\t\n")),
    ("blank_username", "sftp", dict(SFTP_ITEM, username="  ")), ("initial_path", "sftp", dict(SFTP_ITEM, initialPath="/srv/www")),
    ("unicode_password", "sftp", dict(SFTP_ITEM, password="p\u00e4ss\u00f6rd\U0001f511")), ("nul_password", "sftp", dict(SFTP_ITEM, password="a\u0000b")),
    ("password_item", "password", {"username": "alice", "password": "ghp_token", "url": "https://git.example"}),
    ("password_item_no_user", "password", {"password": "tok"}), ("password_item_blank", "password", {"username": "u", "password": " "}),
    ("note_item", "note", {"text": "not a credential"}), ("database_item", "database", {"host": "db", "password": "p"}),
    ("type_upper", "SFTP", SFTP_ITEM), ("type_empty", "", SFTP_ITEM), ("data_array", "sftp", [SFTP_ITEM]), ("data_string", "password", "pw"),
]:
    add("vault_connection", label, b(kind) + b"\n" + b(js(data)))
add("vault_connection", "invalid_utf8", b'sftp\n{"host":"h\xff","password":"\xfe"}')
add("vault_connection", "no_line", b"sftp")


# --- exec_output: the exit code byte, then pieces of the two streams -----------
def exec_piece(stream, data, times=1):
    data = b(data)
    return bytes([(times - 1) << 1 | stream, len(data)]) + data


for label, code, pieces in [
    ("ls", 0, [exec_piece(0, "total 8\ndrwxr-xr-x 2 u u 4096 Dec 18 .\n-rw-r--r-- 1 u u 12 Dec 18 a.txt\n")]),
    ("not_found", 127, [exec_piece(1, "bash: line 1: nope: command not found\n")]), ("both_streams", 1, [exec_piece(0, "partial\n"), exec_piece(1, "error: x\n"), exec_piece(0, "more\n")]),
    ("utf8_split", 0, [exec_piece(0, "caf\u00e9 \u20ac".encode()[:5]), exec_piece(0, "caf\u00e9 \u20ac".encode()[5:]), exec_piece(0, "\U0001f600".encode()[:2]), exec_piece(0, "\U0001f600".encode()[2:])]),
    ("invalid_utf8", 2, [exec_piece(0, b"\xff\xfe latin1 caf\xe9\n"), exec_piece(1, b"\xc3")]), ("ansi_colours", 0, [exec_piece(0, "\x1b[1;32mok\x1b[0m\r\n\x1b[2K\r")]),
    ("nul_bytes", 0, [exec_piece(0, b"a\0b\0c")]), ("empty", 0, []), ("exit_255", 255, [exec_piece(1, "Killed\n")]), ("exit_signal", 130, [exec_piece(1, "^C")]),
    ("over_limit_stdout", 0, [exec_piece(0, "y\n" * 127, 128)] * 9), ("over_limit_stderr", 1, [exec_piece(1, "E" * 255, 128)] * 9),
    ("exactly_limit", 0, [exec_piece(0, "z" * 128, 128)] * 16), ("limit_plus_one", 0, [exec_piece(0, "z" * 128, 128)] * 16 + [exec_piece(0, "!")]),
    ("cut_inside_char", 0, [exec_piece(0, "\u20ac" * 85, 128)] * 9), ("cut_inside_emoji", 0, [exec_piece(0, "\U0001f600" * 63, 128)] * 9),
    ("many_small", 0, [exec_piece(i % 2, "line %d\n" % i) for i in range(80)]), ("long_lines", 0, [exec_piece(0, "w" * 255, 20)]),
    ("note_in_output", 0, [exec_piece(0, "done\n[output truncated at 256 KB]")]),
    ("crlf", 0, [exec_piece(0, "a\r\nb\r\n")]), ("bidi", 0, [exec_piece(0, "\u202eexe.txt \u200b")]), ("length_past_end", 0, [b"\x00\xff" + b"short"]),
]:
    add("exec_output", label, bytes([code]) + b"".join(pieces))

# --- git_error_text: class byte, code byte, then the message -------------------
for label, klass, code, message in [
    ("push_refused", 12, 0, "remote: error: refusing to update checked out branch: refs/heads/main"),
    ("protected_branch", 12, 0, "remote: GitLab: You are not allowed to push code to protected branches on this project."),
    ("http_401", 34, 16, "unexpected http status code: 401"), ("http_404", 34, 3, "unexpected http status code: 404"),
    ("ssh_publickey", 23, 16, "Permission denied (publickey)."), ("ssh_host_key", 23, 17, "invalid or unknown remote ssh hostkey"),
    ("ssl_verify", 16, 17, "SSL error: certificate verify failed"), ("not_found_repo", 12, 3, "could not find repository at '/srv/git/missing.git'"),
    ("non_fast_forward", 11, 11, "cannot push non-fastforwardable reference"), ("conflict", 20, 13, "1 conflict prevents checkout"),
    ("locked", 7, 14, "failed to lock file '/r/.git/index.lock' for writing"), ("timeout", 12, 37, "timed out"), ("owner", 6, 36, "repository path '/r' is not owned by current user"),
    ("callback", 26, 7, "this repository needs credentials"), ("no_class", 0, 1, "generic failure"), ("class_35", 35, 0, "out of range class"),
    ("class_39", 39, 47, "last class and code"), ("latin1_remote", 12, 0, b"remote: Fehler: Zugriff verweigert f\xfcr Benutzer \xe4"),
    ("invalid_utf8", 34, 0, b"\xff\xfe\xfd"), ("nul_in_message", 12, 0, b"remote: before\0after"), ("ansi_escapes", 12, 0, "remote: \x1b[31merror\x1b[0m: denied\r\n"),
    ("multiline", 12, 0, "remote: line one\nremote: line two\nremote: line three\n"), ("long_message", 12, 0, "remote: " + "x" * 3000), ("empty", 12, 0, ""),
    ("unicode", 12, 0, "remote: \u65e5\u672c\u8a9e \U0001f600 \u202eevil"),
]:
    add("git_error_text", label, bytes([klass, code]) + b(message))

# --- bridge_install: a mode byte, then the record or the download --------------
DIGEST = hashlib.sha256(b"#!/bin/sh\necho bridge\n").hexdigest()
RECORD = {"version": "1.4.2", "sha256": DIGEST, "installedAt": "2026-12-18T10:00:00.000Z"}
for label, text in [
    ("record_current", json.dumps(RECORD, indent=2)), ("record_older", js(dict(RECORD, version="1.3.0"))), ("record_missing_key", js({"version": "1.4.2", "sha256": DIGEST})),
    ("record_number_version", js(dict(RECORD, version=142))), ("record_duplicate_key", '{"version":"1.4.2","version":"9","sha256":"","installedAt":""}'),
    ("record_extra", js(dict(RECORD, channel="beta"))), ("record_array", js([RECORD])), ("record_null", "null"), ("record_empty", ""),
    ("record_bom", b"\xef\xbb\xbf" + b(js(RECORD))), ("record_truncated", js(RECORD)[:30]), ("record_invalid_utf8", b'{"version":"\xff","sha256":"","installedAt":""}'),
    ("record_unicode_version", js(dict(RECORD, version="1.4.2\u202e"))), ("record_nested", js(dict(RECORD, sha256={"hex": DIGEST}))),
]:
    add("bridge_install", label, b"\x01" + b(text))
for label, mode, download in [
    ("download_matches", 2, b"#!/bin/sh\necho bridge\n"), ("download_matches_upper", 6, b"\x7fELF\x02\x01\x01\0" + bytes(56)), ("download_mismatch", 0, b"\x7fELF\x02\x01\x01\0" + bytes(56)),
    ("download_empty_match", 2, b""), ("download_empty_mismatch", 0, b""), ("download_html_error", 0, b"<html><body>404 Not Found</body></html>"),
    ("download_binary", 2, bytes(range(256)) * 4),
]:
    add("bridge_install", label, bytes([mode]) + download)


def main(targets):
    for target, seeds in sorted(SEEDS.items()):
        if targets and target not in targets:
            continue
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        labels = set()
        for label, data in seeds:
            if label in labels:
                raise SystemExit("%s: label %s given twice" % (target, label))
            labels.add(label)
            path = os.path.join(folder, label)
            if os.path.exists(path):
                with open(path, "rb") as fh:
                    if fh.read() != data:
                        raise SystemExit("%s: a different seed is already named %s" % (target, label))
                continue
            with open(path, "wb") as fh:
                fh.write(data)
    for target in sorted(os.listdir(CORPUS)):
        count = len(os.listdir(os.path.join(CORPUS, target)))
        if count < 20:
            print("%s: only %d seeds" % (target, count))
    write_dicts(targets)



# --- dictionaries: the keywords of each format -----------------------------------
JSON_TOKENS = ["{", "}", "[", "]", ":", ",", '"', "true", "false", "null", "-0", "1e308", "\\u0000", "\\ud83d\\ude00", "\\\""]
HTTP_TOKENS = ["HTTP/1.1 ", "HTTP/1.0 ", "\r\n", "\r\n\r\n", ": ", "Content-Length: ", "Transfer-Encoding: chunked", "Connection: close",
               "Connection: keep-alive", "Content-Type: ", "Host: ", "0\r\n\r\n", "Upgrade: ", "Expect: 100-continue"]
DICTS = {
    "account_files": JSON_TOKENS + ["lastUserId", "version", "kdf", "m_cost_kib", "t_cost", "p_cost", "pass_salt", "recovery_salt", "wrapped_by_password", "wrapped_by_recovery"],
    "call_request": JSON_TOKENS + ["id", "cmd", "args", "shell", "token", "window"],
    "git_clone_url": ["https://", "http://", "ssh://", "git@", "file://", "ext::", "@", ":", "/", ".git", "[::1]", "%40", "--upload-pack=", "\u3000"],
    "git_url": ["ssh://", "https://", "git@", "@", ":", "[", "]", "/", ":22", ":+", "::1"],
    "git_commit_message": ["\n", "\r\n", "\n\n", "Signed-off-by: ", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"],
    "git_repo_path": ["/", "\\", "..", ":", ".", "\u00a0", "\u3000", "\u2028"],
    "git_index_key": JSON_TOKENS + ["path", "side", "local", "remote", "both", "..", "/", "link/", ".git"],
    "grpc_proto": ["syntax", "\"proto3\"", "\"proto2\"", "edition", "package", "import", "public", "weak", "option", "message", "enum", "service", "rpc",
                   "returns", "stream", "oneof", "map<", "repeated", "optional", "required", "reserved", "extensions", "extend", "to", "max", "{", "}", ";", "=",
                   "google/protobuf/descriptor.proto", "google/protobuf/any.proto", "google/protobuf/timestamp.proto", "int32", "int64", "string", "bytes", "double"],
    "json_reader": JSON_TOKENS, "json_canonical": JSON_TOKENS,
    "known_hosts": JSON_TOKENS + ["v", "hosts", "host", "port", "keyType", "fingerprint", "addedAtMs", "ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "SHA256:"],
    "links": ["zolvet://", "zolvet-e2e://", "documents/", "boards/", "share/", "personal/", "team:", "device/", "/tasks/", "reset-password?", "auth/callback?",
              "token=", "email=", "handoff=", "state=", "%2F", "%20", "?", "#", "&"],
    "mail_message": ["From: ", "To: ", "Subject: ", "MIME-Version: 1.0", "Content-Type: ", "multipart/mixed; boundary=", "multipart/alternative; boundary=",
                     "multipart/related; boundary=", "text/html", "text/plain", "charset=", "Content-Transfer-Encoding: ", "base64", "quoted-printable",
                     "Content-Disposition: attachment; filename=", "Content-ID: ", "\r\n\r\n", "--", "=?utf-8?b?", "=?iso-8859-1?q?", "?=", "<img src=\"cid:", "<a href="],
    "mail_body": ["=\n", "=E9", "=C3=A9", "\r\n", "begin 644 ", "end", "<p>", "&amp;", "&#x"],
    "mcp_protocol": JSON_TOKENS + ["jsonrpc", "2.0", "id", "method", "params", "result", "error", "initialize", "tools/call", "tools/list", "resources/read",
                                   "notifications/initialized", "name", "arguments", "_meta", "io.modelcontextprotocol/protocolVersion", "2026-07-28", "2025-06-18",
                                   "2024-11-05", "=?base64?", "?="],
    "mcp_request": JSON_TOKENS + HTTP_TOKENS + ["POST /mcp ", "GET /mcp ", "DELETE /mcp ", "Authorization: Bearer token", "Origin: ", "Mcp-Session-Id: ",
                                                "MCP-Protocol-Version: ", "Mcp-Method: ", "Mcp-Name: ", "Accept: text/event-stream", "jsonrpc", "method", "tools/call"],
    "mcp_client_id": JSON_TOKENS + ["\n", "clientInfo", "name", "initialize", "_meta", "io.modelcontextprotocol/clientInfo", "claude-code/", "Cursor/", "codex"],
    "mcp_settings": JSON_TOKENS + ["version", "enabled", "port", "tokenHash", "tokenCreatedAt", "destructive", "capabilities", "read", "write", "terminal",
                                   "connections", "grantedAt", "terminalVisibleTab", "attachmentFolders", "attachmentAnyFolder", "documents", "boards"],
    "mcp_schema_check": JSON_TOKENS + ["\x00", "type", "object", "array", "string", "integer", "number", "boolean", "properties", "required", "items",
                                       "additionalProperties", "enum", "const", "minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems", "oneOf", "anyOf"],
    "mcp_tool_arguments": JSON_TOKENS + ["scope", "document_id", "board_id", "task_id", "list_id", "position", "expected_rev", "format", "cascade", "connId", "command", "path"],
    "mcp_resources": ["zolvet://", "boards/", "documents/", "memory/", "appointments/", "personal", "team%3A", "%2F", "%", "="],
    "mcp_storage_reply": JSON_TOKENS + ["url", "error", "code", "storage_full"],
    "mcp_redact": ["password=", "token=", "Bearer ", "Basic ", "AKIA", "sk-", "sk-ant-", "ghp_", "xoxb-", "eyJ", "-----BEGIN ", "PRIVATE KEY-----", "-----END ", "://", "@", "[REDACTED]"],
    "mock_dataset": JSON_TOKENS + ["routes", "schemas", "items", "id", "nodes", "name", "type", "children", "minItems", "maxItems", "refSchemaId", "rootType",
                                   "value", "enum", "object", "array", "ref", "string", "integer", "number", "boolean", "collectionId", "method", "path", "examples",
                                   "sourceType", "schema", "schemaId", "{{", "}}", "$guid", "randomInt", "randomFloat"],
    "mock_request": ["GET\n", "POST\n", "OPTIONS\n", "HEAD\n", "/mock/", "\n", ": ", "X-Mock-Example: ", "X-Mock-Status: ", "Origin: ", "Access-Control-Request-Method: ", "%2F", "?"],
    "passkey_import": JSON_TOKENS + ["keyType", "public-key", "keyAlgorithm", "ECDSA", "keyCurve", "P-256", "credentialId", "b64.", "rpId", "userHandle", "keyValue",
                                     "rpName", "userName", "userDisplayName", "creationDate", "counter", "discoverable"],
    "path_guard": ["/", "..", "\\", "/tmp/zolvet-fuzz-guard/users/_local/temp/", "responses/", "C:", "\x00", "~"],
    "relay_requests": JSON_TOKENS + ["tunnel:t", "req_start", "req_chunk", "req_end", "req_cancel", "ack", "rid", "method", "path", "query", "has_body", "headers",
                                     "seq", "data_b64", "content-length", "transfer-encoding", "host"],
    "run_config": JSON_TOKENS + ["version", "0.0.1", "configurations", "name", "runtimeExecutable", "runtimeArgs", "port", "cwd", "env", "scripts", "dev", "start",
                                 "npm", "node", "--port", "--port=", "-p ", "PORT=", "vite", "next", "..", "/"],
    "smtp_session": ["HELO ", "EHLO ", "MAIL FROM:<", "RCPT TO:<", ">", "DATA", "\n.\n", "RSET", "NOOP", "QUIT", "AUTH PLAIN", "AUTH LOGIN", "STARTTLS",
                     "SIZE=", "BDAT ", " LAST", "SMTPUTF8", "\n"],
    "sql_scan": ["SELECT", "ATTACH", "DETACH", "DATABASE", "PRAGMA", "VACUUM", "INTO", "load_extension", "CREATE", "TRIGGER", "TEMP", "BEGIN", "END", "WITH",
                 "RECURSIVE", ";", "'", "\"", "`", "[", "]", "--", "/*", "*/", "x'", "AS"],
    "sse_body": ["data:", "data: ", "event: ", "id: ", "retry: ", ": ", "\n\n", "\r\n", "[DONE]", "{\"choices\":[{\"delta\":{\"content\":", "\xfe\xff", "\xff\xfe"],
    "mcp_bridge_events": ["data:", "data: ", "event: ", "id: ", "retry: ", ": ", "\n\n", "\r\n", "\r", "{\"jsonrpc\":\"2.0\""],
    "sync_replies": JSON_TOKENS + ["changes", "entity_type", "entity_id", "op", "upsert", "delete", "version", "server_seq", "data", "max_seq", "has_more", "results",
                                   "status", "ok", "conflict", "rejected", "server_time", "server_data", "requests", "collections"],
    "team_item_reply": JSON_TOKENS + ["item_type", "sftp", "password", "data", "host", "port", "username", "privateKey", "passphrase", "error", "code"],
    "terminal_audit": JSON_TOKENS + ["\x00", "kind", "decision", "outcome", "at", "approvalId", "connId", "connName", "host", "username", "port", "command",
                                     "approved", "denied", "serverPort", "runMode", "background", "completed", "failed", "exitCode", "durationMs", "stdoutBytes", "stderrBytes"],
    "terminal_tools": JSON_TOKENS + ["connId", "command", "timeoutSeconds", "approvalId", "path", "content", "contentBase64", "mode", "runInBackground"],
    "vault_cloud_answers": JSON_TOKENS + ["found", "vault_id", "payload", "version", "server_seq", "epoch", "rows", "uid", "__meta__", "kdf", "keyCheck", "wraps", "sn", "sc"],
    "vault_items": JSON_TOKENS + ["meta", "items", "workspace_id", "vault_id", "version", "kdf", "item_type", "name", "idx", "favorite", "sync_mode", "nonce", "data",
                                  "deleted", "credentialId", "rpId", "url", "username", "T", "Z", "+00:00"],
    "vault_readers": JSON_TOKENS + ["v", "kdf", "argon2id", "salt", "m", "t", "p", "epoch", "wraps", "passphrase", "recovery", "nonce", "ct", "kind", "data"],
    "vault_sync_readers": JSON_TOKENS + ["v", "kdf", "epoch", "keyCheck", "updatedAt", "wraps", "sn", "sc", "n", "c", "mn", "mc", "syncDefault", "bridgeEnabled", "rev"],
    "whatwg_url": ["http://", "https://", "file://", "ws://", "mailto:", "data:", "blob:", "//", "@", ":", "[", "]", "%", "%2e", "..", "?", "#", "xn--", "\\", "0x"],
    "ws_handshake": ["ws://", "wss://", "\x01", "Sec-WebSocket-Protocol", "Sec-WebSocket-Key", "Origin", "Authorization", "Upgrade", "Connection", "\r", "\n"],
    "tunnel_local_answer": HTTP_TOKENS + ["HTTP/1.1 200 OK", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 101 Switching Protocols", "HTTP/1.1 204 No Content",
                                          "HTTP/1.1 304 Not Modified", "Keep-Alive: ", "Proxy-Authenticate: ", "TE: ", "Trailer: ", "Set-Cookie: ", ";ext=", "\xe9", "\xff"],
    "ftp_listing": ["\r\n", "drwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx", " -> ", " ftp ", "total ", "Dec 18 10:00", "Feb 29 2024", "<DIR>", "10:00AM", "12-18-26",
                    "213 ", "213-", "550 ", " /", "..", "C:"],
    "ftp_list_line": ["drwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx", " -> ", " ftp ", "Dec 18 10:00", "Feb 29 2024", "<DIR>", "10:00AM", "12-18-26", " 1 "],
    "ftp_reply": ["\n", "-", " ", "220 ", "227 ", "229 ", "257 ", "211-", "211 ", "(|||", "|)", "(127,0,0,1,", "\"\""],
    "vault_connection": JSON_TOKENS + ["sftp\n", "password\n", "host", "port", "username", "password", "privateKey", "passphrase", "protocol", "ftp", "ftps", "sftp",
                                       "initialPath", " +", "65535", "65536"],
    "exec_output": ["\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xff", "\r\n", "\x1b["],
    "git_error_text": ["remote: ", "error: ", "unexpected http status code: ", "Permission denied (publickey).", "\xff", "\x00", "\x1b[", "\n"],
    "bridge_install": JSON_TOKENS + ["version", "sha256", "installedAt", "1.4.2", "\x7fELF"],
}


def dict_line(token):
    raw = b(token)
    return '"' + "".join(chr(c) if 0x20 <= c < 0x7F and c not in (0x22, 0x5C) else "\\x%02X" % c for c in raw) + '"'


def write_dicts(targets):
    folder = os.path.join(os.path.dirname(HERE), "dict")
    for target, tokens in sorted(DICTS.items()):
        if targets and target not in targets:
            continue
        path = os.path.join(folder, target + ".dict")
        if os.path.exists(path):
            continue  # a dictionary written by hand stays as it is
        lines = []
        for token in tokens:
            line = dict_line(token)
            if line not in lines:
                lines.append(line)
        with open(path, "w", encoding="ascii") as fh:
            fh.write("# Keywords of the %s target's input (written by fuzz/seeds/make_corpus.py).\n" % target)
            fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(set(sys.argv[1:]))
