"""A stand-in for the account's cloud sync service, for tests.

It serves the sync endpoints of the four scope kinds on 127.0.0.1:

    POST {base}/sync/personal/push      GET .../pull?since=N  .../stale?limit=N  .../meta
    POST {base}/sync/vault/push         (and the same GET ops)
    POST {base}/sync/team/<team>/push   (and the same GET ops)
    POST {base}/workspaces/<id>/sync/push, GET .../pull, .../stale, .../bootstrap, .../meta
    GET  {base}/teams/<team>/vault/items/<item>   (a team's shared vault item)
    POST {base}/documents/attachments   (an attachment's encrypted blob, multipart)

and keeps, per scope, a sequence counter and the records written to it
(fields merged from "set"/"unset", versions, tombstones). Every request is
checked the way a strict service would: the bearer token (unknown: 401
{"error":"unauthorized"}; revoked: 401 {"error":"device_revoked"}), the
vault format header on vault paths and every member of a push body (400
{"error":"bad_request: ..."}).

A control API under /__fake/ sets tokens, seeds remote changes, sets the
items of a team's vault (POST /__fake/team_items {"team", "item", "value"}),
reads the request log and the stored records, lists the stored attachments
(GET /__fake/attachments: each part's name, file name, content type and
data as hex, in the order sent), and injects faults for the next N
requests of a method and path. A fault's body may be given as "body_hex"
(bytes that need not be UTF-8); the config "hold_ms" holds every sync reply
that long (a slow or silent service); "in_flight" counts the sync requests
being held or served now.

RecordingProxy stands in for a proxy from the environment: it records what
reaches it and answers every request itself.

Use it from pytest (`with FakeCloud() as cloud: cloud.base_url`) or run it
as a program: it prints "LISTENING <port>" on one line and serves until it
is killed or its standard input closes.
"""
import gzip
import json
import re
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

try:
    import brotli  # Debian: python3-brotli
except ImportError:  # pragma: no cover - the fault then answers 500
    brotli = None

PUSH_KEYS = ["client_id", "ops"]
OP_KEYS = ["entity_type", "entity_id", "op", "fields", "base_version", "updated_at", "client_now_ms"]
INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1

SCOPE_PATHS = [
    (re.compile(r"^/sync/personal/(push|pull|stale|meta)$"), lambda m, user: ("personal", user), "personal"),
    (re.compile(r"^/sync/vault/(push|pull|stale|meta)$"), lambda m, user: ("vault", user), "vault"),
    (re.compile(r"^/sync/team/([^/]+)/(push|pull|stale|meta)$"), lambda m, user: ("team", m.group(1)), "team"),
    (re.compile(r"^/workspaces/([^/]+)/sync/(push|pull|stale|meta|bootstrap)$"),
     lambda m, user: ("workspace", m.group(1)), "workspace"),
]

TEAM_ITEM_PATH = re.compile(r"^/teams/([^/]+)/vault/items/([^/]+)$")
ATTACHMENTS_PATH = "/documents/attachments"


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body in order, as dicts with name,
    filename, content_type and data (bytes); raises BadRequest naming the fault."""
    m = re.match(r'^multipart/form-data; boundary=([^;\s]+)$', content_type or "")
    if not m:
        raise BadRequest(f"content type {content_type!r}")
    delimiter = b"--" + m.group(1).encode()
    if not body.startswith(delimiter) or not body.endswith(delimiter + b"--\r\n"):
        raise BadRequest("body is not framed by the boundary")
    parts = []
    for chunk in body[len(delimiter):-len(delimiter + b"--\r\n")].split(b"\r\n" + delimiter):
        if not chunk.startswith(b"\r\n"):
            raise BadRequest("a part does not start on a new line")
        head, sep, data = chunk[2:].partition(b"\r\n\r\n")
        if not sep:
            raise BadRequest("a part has no head")
        part = {"name": None, "filename": None, "content_type": None, "data": data}
        for line in head.decode("utf-8").split("\r\n"):
            key, _, value = line.partition(": ")
            if key.lower() == "content-disposition":
                d = re.fullmatch(r'form-data; name="([^"]*)"(?:; filename="([^"]*)")?', value)
                if not d:
                    raise BadRequest(f"disposition {value!r}")
                part["name"], part["filename"] = d.group(1), d.group(2)
            elif key.lower() == "content-type":
                part["content_type"] = value
            else:
                raise BadRequest(f"part header {key!r}")
        parts.append(part)
    # The split took each part's closing CR LF, except the last part's.
    if parts and parts[-1]["data"].endswith(b"\r\n"):
        parts[-1]["data"] = parts[-1]["data"][:-2]
    else:
        raise BadRequest("the last part is not closed")
    return parts


BOOTSTRAP_LISTS = ["collections", "requests", "environments", "variable_scopes", "schema_nodes",
                   "extension_documents"]


class BadRequest(Exception):
    pass


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool) and INT64_MIN <= value <= INT64_MAX


def _reject_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise BadRequest(f"duplicate key {key}")
        seen.add(key)
    return dict(pairs)


def check_push_body(raw: bytes):
    """Answers the decoded push body or raises BadRequest naming the fault."""
    try:
        body = json.loads(raw.decode("utf-8"), object_pairs_hook=_reject_duplicates)
    except BadRequest:
        raise
    except Exception as e:  # not UTF-8 or not JSON
        raise BadRequest(f"body is not JSON: {e}")
    if not isinstance(body, dict):
        raise BadRequest("body is not an object")
    keys = list(body.keys())
    if keys not in (PUSH_KEYS, PUSH_KEYS + ["atomic"]):
        raise BadRequest(f"push members {keys}")
    if "atomic" in body and body["atomic"] is not True:
        raise BadRequest("atomic must be true")
    if not isinstance(body["client_id"], str):
        raise BadRequest("client_id must be a string")
    if not isinstance(body["ops"], list):
        raise BadRequest("ops must be an array")
    for i, op in enumerate(body["ops"]):
        if not isinstance(op, dict) or list(op.keys()) != OP_KEYS:
            raise BadRequest(f"op {i} members {list(op.keys()) if isinstance(op, dict) else op!r}")
        if not isinstance(op["entity_type"], str) or not isinstance(op["entity_id"], str):
            raise BadRequest(f"op {i} entity_type and entity_id must be strings")
        if op["op"] not in ("upsert", "delete"):
            raise BadRequest(f"op {i} op {op['op']!r}")
        if op["base_version"] is not None and not _is_int(op["base_version"]):
            raise BadRequest(f"op {i} base_version")
        if not _is_int(op["updated_at"]) or not _is_int(op["client_now_ms"]):
            raise BadRequest(f"op {i} updated_at and client_now_ms must be integers")
    return body


class Scope:
    def __init__(self):
        self.seq = 0
        self.records = {}  # (entity_type, entity_id) -> record dict
        self.changes = []  # RemoteChange dicts in server_seq order
        self.meta = {}
        self.stale = {"epoch": 0, "rows": []}
        self.workspace = {"id": "", "name": ""}

    def write(self, entity_type, entity_id, op, fields, updated_at):
        key = (entity_type, entity_id)
        record = self.records.get(key) or {"version": 0, "data": {}, "deleted": False}
        if op == "delete":
            record["deleted"] = True
        else:
            data = record["data"] if isinstance(record["data"], dict) else {}
            if isinstance(fields, dict):
                for k, v in (fields.get("set") or {}).items() if isinstance(fields.get("set"), dict) else []:
                    data[k] = v
                for k in fields.get("unset") or [] if isinstance(fields.get("unset"), list) else []:
                    data.pop(k, None)
            record["data"] = data
            record["deleted"] = False
        self.seq += 1
        record["version"] += 1
        record["server_seq"] = self.seq
        record["updated_at"] = updated_at
        self.records[key] = record
        self.changes.append(self.change_of(key, record))
        return record

    @staticmethod
    def change_of(key, record):
        return {"entity_type": key[0], "entity_id": key[1], "deleted": record["deleted"],
                "version": record["version"], "server_seq": record["server_seq"],
                "updated_at": record["updated_at"], "data": record["data"]}


class Fault:
    """What to do to the next `count` requests of a method and path."""

    def __init__(self, spec):
        self.method = spec.get("method")
        self.path = spec.get("path")
        self.count = int(spec.get("count", 1))
        self.spec = spec

    def matches(self, method, path):
        return (self.method in (None, method)) and (self.path in (None, path)) and self.count > 0


class FakeCloud:
    def __init__(self, port=0):
        self.lock = threading.Lock()
        self.tokens = {}  # token -> user id
        self.revoked = set()
        self.scopes = {}
        self.faults = []
        self.requests = []
        self.page_size = 100
        # None: acks carry no skew; an integer: every "ok" ack carries it;
        # "measure": the service's clock minus the op's client_now_ms.
        self.clock_skew_ms = None
        self.atomic_mode = "honour"  # "ignore": atomic_rejected is never sent
        self.hold_ms = 0  # every sync reply waits this long
        self.in_flight = 0
        self.passkey_records = None
        self.team_items = {}  # (team id, item id) -> the item's JSON value
        self.attachments = []  # the parts of each stored upload, in arrival order
        self.attachment_status = 201  # 200 or 201
        handler = type("Handler", (_Handler,), {"cloud": self})
        self.server = ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.thread = None

    # ---- life ----------------------------------------------------------------
    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- control (also reachable over HTTP under /__fake/) ---------------------
    def add_token(self, token, user_id):
        with self.lock:
            self.tokens[token] = user_id
            self.revoked.discard(token)

    def revoke(self, token):
        with self.lock:
            self.revoked.add(token)

    def add_fault(self, **spec):
        with self.lock:
            self.faults.append(Fault(spec))

    def scope(self, kind, ident):
        with self.lock:
            return self.scopes.setdefault((kind, ident), Scope())

    def seed(self, kind, ident, entity_type, entity_id, op="upsert", fields=None, updated_at=0):
        s = self.scope(kind, ident)
        with self.lock:
            return s.write(entity_type, entity_id, op, fields or {"set": {}, "unset": []}, updated_at)

    def logged(self):
        with self.lock:
            return list(self.requests)

    def clear_log(self):
        with self.lock:
            self.requests.clear()

    def take_fault(self, method, path):
        with self.lock:
            for fault in self.faults:
                if fault.matches(method, path):
                    fault.count -= 1
                    return fault.spec
        return None

    # ---- the service ----------------------------------------------------------
    def serve(self, method, path, query, headers, body, fault=None):
        """Answers (status, JSON value); `fault` shapes a push's acks."""
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self.lock:
            if token in self.revoked:
                return 401, {"error": "device_revoked"}
            user = self.tokens.get(token)
        if user is None:
            return 401, {"error": "unauthorized"}
        if path == ATTACHMENTS_PATH:
            return self.serve_attachment(method, headers, body)
        team_item = TEAM_ITEM_PATH.match(path)
        if team_item:
            return self.serve_team_item(method, team_item.group(1), team_item.group(2), headers)
        for pattern, scope_key, kind in SCOPE_PATHS:
            m = pattern.match(path)
            if m:
                break
        else:
            return 404, {"error": "not_found"}
        op = m.groups()[-1]
        vault_header = headers.get("X-Zolvet-Vault-Format")
        if kind == "vault" and vault_header != "2":
            return 400, {"error": "bad_request: vault format header missing or not 2"}
        if kind != "vault" and vault_header is not None:
            return 400, {"error": "bad_request: vault format header on a non-vault scope"}
        if not headers.get("X-Client-Id"):
            return 400, {"error": "bad_request: X-Client-Id missing"}
        expected_method = "POST" if op == "push" else "GET"
        if method != expected_method:
            return 405, {"error": "method_not_allowed"}
        scope = self.scope(*scope_key(m, user))
        if op == "push":
            try:
                push = check_push_body(body)
            except BadRequest as e:
                return 400, {"error": f"bad_request: {e}"}
            if push["client_id"] != headers.get("X-Client-Id"):
                return 400, {"error": "bad_request: client_id differs from X-Client-Id"}
            return 200, self.push(scope, push, fault or {})
        if op == "pull":
            try:
                since = int(query.get("since", ["0"])[0])
            except ValueError:
                return 400, {"error": "bad_request: since"}
            return 200, self.pull(scope, since, kind)
        if op == "stale":
            return 200, scope.stale
        if op == "meta":
            return 200, scope.meta
        return 200, self.bootstrap(scope)

    def serve_team_item(self, method, team, item, headers):
        if method != "GET":
            return 405, {"error": "method_not_allowed"}
        if not headers.get("X-Client-Id"):
            return 400, {"error": "bad_request: X-Client-Id missing"}
        if headers.get("Accept") != "application/json":
            return 406, {"error": "not_acceptable"}
        with self.lock:
            if (team, item) not in self.team_items:
                return 404, {"error": "not_found"}
            return 200, self.team_items[(team, item)]

    def serve_attachment(self, method, headers, body):
        if method != "POST":
            return 405, {"error": "method_not_allowed"}
        try:
            parts = parse_multipart(headers.get("Content-Type"), body)
        except BadRequest as e:
            return 400, {"error": f"bad_request: {e}"}
        with self.lock:
            self.attachments.append(parts)
            number = len(self.attachments)
            status = self.attachment_status
        return status, {"url": f"https://files.test/attachments/{number}"}

    def push(self, scope, push, fault=None):
        """Applies the ops in order and acknowledges each. A fault may refuse
        entities (error text, "", None or "read_only"), add merged fields,
        and drop, duplicate or invent acks."""
        fault = fault or {}
        refusals = fault.get("refuse") or {}
        ops = push["ops"]
        now = int(time.time() * 1000)
        atomic = push.get("atomic") is True and self.atomic_mode == "honour"
        with self.lock:
            if atomic and any(op["entity_id"] in refusals for op in ops):
                results = []
                for op in ops:
                    error = refusals.get(op["entity_id"], "atomic_batch_rejected")
                    results.append({"entity_id": op["entity_id"], "status": "rejected", "error": error})
                return {"results": results, "max_seq": scope.seq, "atomic_rejected": True}
            results = []
            for op in ops:
                if op["entity_id"] in refusals:
                    results.append({"entity_id": op["entity_id"], "status": "rejected",
                                    "error": refusals[op["entity_id"]]})
                    continue
                record = scope.write(op["entity_type"], op["entity_id"], op["op"], op["fields"], op["updated_at"])
                ack = {"entity_id": op["entity_id"], "status": "ok", "version": record["version"],
                       "server_seq": record["server_seq"]}
                if self.clock_skew_ms == "measure":
                    ack["clock_skew_ms"] = now - op["client_now_ms"]
                elif self.clock_skew_ms is not None:
                    ack["clock_skew_ms"] = self.clock_skew_ms
                merged = (fault.get("merge") or {}).get(op["entity_id"])
                if merged is not None:
                    ack["merged_fields"] = merged
                results.append(ack)
            dropped = set(fault.get("drop_acks") or [])
            acks = results
            results = [a for a in acks if a["entity_id"] not in dropped]
            for entity_id in fault.get("duplicate_acks") or []:
                results += [dict(a) for a in acks if a["entity_id"] == entity_id]
            for entity_id in fault.get("unknown_acks") or []:
                results.append({"entity_id": entity_id, "status": "ok", "version": 1, "server_seq": scope.seq})
            reply = {"results": results, "max_seq": scope.seq}
            if push.get("atomic") is True and self.atomic_mode == "honour":
                reply["atomic_rejected"] = False
            return reply

    def pull(self, scope, since, kind):
        with self.lock:
            later = [c for c in scope.changes if c["server_seq"] > since]
            page = later[: self.page_size]
            reply = {"changes": page, "max_seq": scope.seq, "has_more": len(later) > len(page)}
            if kind == "vault" and self.passkey_records is not None:
                reply["passkey_records"] = self.passkey_records
            return reply

    def bootstrap(self, scope):
        with self.lock:
            doc = {"workspace": dict(scope.workspace), "max_seq": scope.seq}
            for name in BOOTSTRAP_LISTS:
                doc[name] = [Scope.change_of(k, r) for k, r in scope.records.items() if k[0] == name]
            return doc

    def control(self, method, path, query, body):
        data = json.loads(body.decode("utf-8") or "null") if body else None
        if path == "/__fake/tokens" and method == "POST":
            self.add_token(data["token"], data["user_id"])
        elif path == "/__fake/revoke" and method == "POST":
            self.revoke(data["token"])
        elif path == "/__fake/faults" and method == "POST":
            self.add_fault(**data)
        elif path == "/__fake/faults" and method == "DELETE":
            with self.lock:
                self.faults.clear()
        elif path == "/__fake/requests" and method == "GET":
            return 200, self.logged()
        elif path == "/__fake/requests" and method == "DELETE":
            self.clear_log()
        elif path == "/__fake/config" and method == "POST":
            with self.lock:
                for key in ("page_size", "clock_skew_ms", "atomic_mode", "passkey_records", "hold_ms",
                            "attachment_status"):
                    if key in data:
                        setattr(self, key, data[key])
        elif path == "/__fake/seed" and method == "POST":
            record = self.seed(data["kind"], data["id"], data["entity_type"], data["entity_id"],
                               data.get("op", "upsert"), data.get("fields"), data.get("updated_at", 0))
            return 200, record
        elif path == "/__fake/attachments" and method == "GET":
            with self.lock:
                return 200, [[{"name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                               "data": p["data"].hex()} for p in parts] for parts in self.attachments]
        elif path == "/__fake/attachments" and method == "DELETE":
            with self.lock:
                self.attachments.clear()
        elif path == "/__fake/team_items" and method == "POST":
            with self.lock:
                self.team_items[(data["team"], data["item"])] = data["value"]
        elif path == "/__fake/scope" and method == "POST":
            s = self.scope(data["kind"], data["id"])
            with self.lock:
                for key in ("meta", "stale", "workspace"):
                    if key in data:
                        setattr(s, key, data[key])
        elif path == "/__fake/scope" and method == "GET":
            s = self.scope(query["kind"][0], query["id"][0])
            with self.lock:
                return 200, {"seq": s.seq, "records": [Scope.change_of(k, r) for k, r in s.records.items()]}
        else:
            return 404, {"error": "unknown control path"}
        return 200, {"ok": True}


def _compress(body: bytes, how: str) -> bytes:
    if how == "gzip":
        return gzip.compress(body)
    if how == "deflate":
        return zlib.compress(body)
    if how == "br":
        return brotli.compress(body)
    raise ValueError(how)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as separate writes; without this a kept-alive
    # connection waits for a delayed ACK between them.
    disable_nagle_algorithm = True
    cloud: FakeCloud = None

    def log_message(self, *args):  # the request log is ours, not stderr's
        pass

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_DELETE(self):
        self._handle("DELETE")

    def _handle(self, method):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path.startswith("/__fake/"):
            status, value = self.cloud.control(method, url.path, query, body)
            return self._send(status, json.dumps(value).encode())
        headers = self.headers  # names compare without regard to case
        with self.cloud.lock:
            self.cloud.requests.append({"method": method, "path": url.path, "query": url.query,
                                        "headers": list(self.headers.items()),
                                        # An attachment's blob is logged by its length only.
                                        "body": body.decode("utf-8", "replace") if url.path != ATTACHMENTS_PATH
                                        else f"<{len(body)} bytes>"})
        with self.cloud.lock:
            self.cloud.in_flight += 1
        try:
            self._serve(method, url, query, headers, body)
        finally:
            with self.cloud.lock:
                self.cloud.in_flight -= 1

    def _serve(self, method, url, query, headers, body):
        fault = self.cloud.take_fault(method, url.path) or {}
        if self.cloud.hold_ms:
            time.sleep(self.cloud.hold_ms / 1000)
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000)
        if fault.get("reset"):  # the connection closes before any head
            self.close_connection = True
            return
        if "body_hex" in fault:
            fault = dict(fault, body=bytes.fromhex(fault["body_hex"]))
        if "status" in fault or "body" in fault:
            raw = fault.get("body", "")
            return self._send(fault.get("status", 200), raw.encode() if isinstance(raw, str) else raw, fault)
        status, value = self.cloud.serve(method, url.path, query, headers, body, fault)
        self._send(status, json.dumps(value).encode(), fault)

    def _send(self, status, payload: bytes, fault=None):
        fault = fault or {}
        extra_headers = dict(fault.get("headers") or {})
        if fault.get("compress"):
            payload = _compress(payload, fault["compress"])
            extra_headers["Content-Encoding"] = fault["compress"]
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        declared = len(payload)
        if fault.get("cut_off") or fault.get("stall_ms"):
            declared = len(payload) + 100  # more than will ever arrive
        self.send_header("Content-Length", str(declared))
        for k, v in extra_headers.items():
            self.send_header(k, v)
        self.end_headers()
        if fault.get("stall_ms"):
            self.wfile.write(payload[: max(1, len(payload) // 2)])
            self.wfile.flush()
            time.sleep(fault["stall_ms"] / 1000)
            self.close_connection = True
            return
        self.wfile.write(payload)
        if fault.get("cut_off"):
            self.wfile.flush()
            self.close_connection = True


class RecordingProxy:
    """An HTTP proxy stand-in on 127.0.0.1: records each request line and its
    headers and answers 200 with an empty pull page, as a proxy that lies
    in the service's name would."""

    def __init__(self):
        self.requests = []
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                proxy.requests.append({"method": self.command, "target": self.path,
                                       "headers": list(self.headers.items())})
                payload = json.dumps({"changes": [], "max_seq": 0, "has_more": False}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_CONNECT = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def main():
    cloud = FakeCloud(int(sys.argv[1]) if len(sys.argv) > 1 else 0).start()
    for arg in sys.argv[2:]:
        token, _, user = arg.partition("=")
        cloud.add_token(token, user)
    print(f"LISTENING {cloud.port}", flush=True)
    try:
        sys.stdin.read()  # ends when the parent closes our input or dies
    except KeyboardInterrupt:
        pass
    cloud.stop()


if __name__ == "__main__":
    main()
