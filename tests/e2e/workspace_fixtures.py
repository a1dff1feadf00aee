"""Helpers for the workspace store tests: read the account database with the
plain sqlite3 tool while zolvet-host keeps it open."""
import json
import subprocess
from pathlib import Path


def local_db(host) -> Path:
    return host.data_dir / "users" / "_local" / "zolvet.db"


def sql(host, query, *, db=None):
    """Runs one query with the sqlite3 tool; answers the rows as dicts."""
    out = subprocess.run(
        ["sqlite3", "-json", str(db or local_db(host)), query],
        check=True, capture_output=True, text=True, timeout=30).stdout
    return json.loads(out) if out.strip() else []


def outbox(host, workspace_id):
    return sql(host, "SELECT seq, entity_type, entity_id, op, fields, base_version FROM outbox "
                     "WHERE workspace_id = '" + workspace_id.replace("'", "''") + "' ORDER BY seq")
