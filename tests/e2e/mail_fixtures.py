"""Helpers for the mail catcher tests: a started catcher, SMTP clients and
raw dialogues on a plain socket."""
import smtplib
import socket
import subprocess

import pytest

EHLO_NAME = "client.test"  # explicit, so no client looks up its own name


class Catcher:
    def __init__(self, host):
        self.host = host
        self.port = host.call("mail_catcher_start", {"port": 0})["port"]

    def smtp(self):
        return smtplib.SMTP("127.0.0.1", self.port, local_hostname=EHLO_NAME, timeout=120)

    def send(self, message, sender="sender@example.test", recipients=("rcpt@example.test",)):
        """Sends one message (bytes or text) and answers the stored id."""
        with self.smtp() as s:
            s.ehlo()
            s.mail(sender)
            for r in recipients:
                s.rcpt(r)
            code, reply = s.data(message)
            assert code == 250, reply
        return int(reply.decode().rsplit(" ", 1)[1])

    def raw(self):
        return RawSession(self.port)

    def list(self, query=None, limit=5000, offset=0):
        return self.host.call("mail_catcher_list", {"query": query, "limit": limit, "offset": offset})

    @property
    def db_path(self):
        return self.host.data_dir / "users" / "_local" / "zolvet.db"

    def sql(self, statement):
        out = subprocess.run(["sqlite3", str(self.db_path), statement], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout


class RawSession:
    """An SMTP conversation byte for byte."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def reply(self):
        """One complete reply (all lines of a multi-line one), as text."""
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("connection closed; got " + repr(lines))
            assert line.endswith(b"\r\n"), line
            lines.append(line[:-2].decode())
            if len(line) < 6 or line[3:4] != b"-":
                return "\r\n".join(lines)

    def say(self, line, end=b"\r\n"):
        self.send((line.encode() if isinstance(line, str) else line) + end)
        return self.reply()

    def closed_by_peer(self):
        return self.file.readline() == b""

    def close(self):
        self.file.close()
        self.sock.close()


@pytest.fixture
def catcher(host):
    return Catcher(host)

