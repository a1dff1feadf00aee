"""Helpers for the extension record tests: a host with the signed-out account
database, and the sqlite3 tool reading that database beside it."""
import json
import subprocess

import pytest

WS = "ws-1"
EXT = "ext.docs"


class RecordsHost:
    def __init__(self, host):
        self.host = host
        self.db_path = host.data_dir / "users" / "_local" / "zolvet.db"

    def call(self, cmd, args=None):
        return self.host.call(cmd, args)

    def error_of(self, cmd, args=None):
        return self.host.error_of(cmd, args)

    def upsert(self, record, ws=WS, ext=EXT):
        return self.call("extension_records_upsert", {"workspaceId": ws, "extensionId": ext, "record": record})

    def cas(self, record, rev=None, ws=WS, ext=EXT):
        args = {"workspaceId": ws, "extensionId": ext, "record": record}
        if rev is not None:
            args["expectedRev"] = rev
        return self.call("extension_records_cas_upsert", args)

    def cas_error(self, record, rev=None, ws=WS, ext=EXT):
        args = {"workspaceId": ws, "extensionId": ext, "record": record}
        if rev is not None:
            args["expectedRev"] = rev
        return self.error_of("extension_records_cas_upsert", args)

    def delete(self, record_id, ws=WS, ext=EXT):
        return self.call("extension_records_delete", {"workspaceId": ws, "extensionId": ext, "recordId": record_id})

    def sync_scope(self, scope_id, records, ws=WS, ext=EXT):
        return self.call("extension_records_sync_scope",
                         {"workspaceId": ws, "extensionId": ext, "scopeId": scope_id, "records": records})

    def list(self, ws=WS, ext=EXT, meta=False, **filters):
        args = {"workspaceId": ws, "extensionId": ext, **filters}
        return self.call("extension_records_list_meta" if meta else "extension_records_list", args)

    def sql(self, query, *params):
        """Rows of a query run by the sqlite3 tool, as lists of values (JSON mode)."""
        stmt = query
        for p in params:
            stmt = stmt.replace("?", "'" + str(p).replace("'", "''") + "'", 1)
        out = subprocess.run(["sqlite3", "-json", str(self.db_path), stmt],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out) if out.strip() else []

    def outbox(self, entity_id=None):
        if entity_id is None:
            return self.sql("SELECT * FROM outbox ORDER BY seq")
        return self.sql("SELECT * FROM outbox WHERE entity_id = ? ORDER BY seq", entity_id)

    def row(self, record_id):
        rows = self.sql("SELECT * FROM extension_documents WHERE id = ?", record_id)
        return rows[0] if rows else None


@pytest.fixture
def records(start_host):
    return RecordsHost(start_host())
