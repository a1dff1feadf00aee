"""Caught messages taken apart: addresses, bodies, headers and attachments,
for messages made with Python's email package."""
import base64
from email.message import EmailMessage
from email.policy import SMTP

import pytest

from mail_fixtures import catcher  # noqa: F401

PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==")
ENVELOPE_FROM = "envelope@example.test"


def store_and_open(host, catcher, raw, recipients=("rcpt@example.test",)):
    message_id = catcher.send(raw, sender=ENVELOPE_FROM, recipients=recipients)
    summary = catcher.list()["items"][0]
    assert summary["id"] == message_id
    return summary, host.call("mail_catcher_get", {"id": message_id})


def rich_message():
    msg = EmailMessage(policy=SMTP)
    msg["From"] = '"  Ada Lovelace  " <ada@example.test>'
    msg["To"] = "Bob <bob@example.test>, carol@example.test"
    msg["Cc"] = "Team: dan@example.test, Eve <eve@example.test>;"
    msg["Subject"] = "Grüße aus Köln, with a subject long enough that the header is folded over two lines"
    msg["Date"] = "Tue, 01 Apr 2025 10:20:30 +0530"
    msg.set_content("Plain text body\nwith   blanks\n")
    msg.add_alternative('<p>Hi <img src="cid:logo@x"> <img src=\'cid:logo@x\'> <img src=cid:logo@x></p>',
                        subtype="html")
    msg.get_payload()[1].add_related(PNG, "image", "png", cid="<logo@x>")
    msg.add_attachment(b"%PDF-1.4 tiny", maintype="Application", subtype="PDF", filename="report.PDF")
    msg.add_attachment(b"\xff\xd8\xff\xe0jpeg", maintype="image", subtype="jpeg")
    msg.add_attachment(b"PK\x03\x04zip", maintype="application", subtype="zip", filename="   ")
    return msg.as_bytes()


def test_a_rich_message_opens_with_every_part(host, catcher):
    summary, detail = store_and_open(host, catcher, rich_message())
    assert list(detail) == ["summary", "from", "to", "cc", "date", "text", "html", "headers", "attachments", "spam"]
    assert detail["summary"] == {**summary, "read": True}
    assert summary["from"] == detail["from"] == "Ada Lovelace <ada@example.test>"
    assert summary["to"] == detail["to"] == ["Bob <bob@example.test>", "carol@example.test"]
    assert detail["cc"] == ["dan@example.test", "Eve <eve@example.test>"]
    assert summary["subject"].startswith("Grüße aus Köln, with a subject long enough")
    assert detail["date"] == "2025-04-01T10:20:30+05:30"
    assert detail["text"].replace("\r\n", "\n") == "Plain text body\nwith   blanks\n"
    assert summary["snippet"] == "Plain text body with blanks"
    data_url = "data:image/png;base64," + base64.b64encode(PNG).decode()
    assert detail["html"].count(data_url) == 2 and "src=cid:logo@x" in detail["html"]
    assert f'"{data_url}"' in detail["html"] and f"'{data_url}'" in detail["html"]

    subject_header = [value for name, value in detail["headers"] if name.lower() == "subject"]
    assert len(subject_header) == 1 and "=?utf-8?" in subject_header[0] and "\n" not in subject_header[0]

    attachments = detail["attachments"]
    assert [list(a) for a in attachments][0] == ["index", "filename", "mime", "size", "inline", "contentId"]
    assert [(a["index"], a["filename"], a["mime"], a["size"], a["inline"], a["contentId"]) for a in attachments] == [
        (0, "attachment-1.png", "image/png", len(PNG), True, "logo@x"),
        (1, "report.PDF", "application/pdf", 13, False, None),
        (2, "attachment-3.jpg", "image/jpeg", 8, False, None),
        (3, "attachment-4.bin", "application/zip", 7, False, None),
    ]
    assert summary["attachmentCount"] == 3
    assert detail["spam"] == {"score": 2.0, "threshold": 5.0, "rules": [
        {"id": "MISSING_MESSAGE_ID", "points": 0.5}, {"id": "HTML_IMAGE_ONLY", "points": 1.5}]}


def plain(headers, body="body\r\n"):
    return ("".join(f"{h}\r\n" for h in headers) + "\r\n" + body).encode()


CASES = [
    ("no From or To: the envelope stands in",
     plain(["Subject: bare"]), {"from": ENVELOPE_FROM, "to": ["rcpt@example.test"]}),
    ("a To header wins over the envelope",
     plain(["From:   Only Name  ", "To: x@example.test"]), {"to": ["x@example.test"]}),
    ("HTML only: the snippet is the visible text",
     plain(["Content-Type: text/html", "Subject: h"], "<style>p{}</style><p>Hello<br>there &lt;3</p>\r\n"),
     {"text": None, "snippet": "Hello there <3", "html": "<style>p{}</style><p>Hello<br>there &lt;3</p>\r\n"}),
    ("plain text only has no HTML, and blank text gives an empty snippet",
     plain(["Subject: blank"], "   \r\n \r\n"), {"html": None, "snippet": "", "cc": [], "date": None}),
    ("a long text is cut to 200 characters with runs of white space joined",
     plain(["Subject: long"], ("wörd  \r\n\t" * 100)), {"snippet": " ".join(["wörd"] * 100)[:200]}),
    ("an invalid date gives none",
     plain(["Date: Feb 30 99 25:61", "Subject: d"]), {"date": None}),
    ("bytes that are no message still open",
     b"\x00\x01\x02 not a message at all", {"from": ENVELOPE_FROM, "to": ["rcpt@example.test"], "cc": [],
                                             "attachments": [], "date": None}),
]


@pytest.mark.parametrize("raw, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_header_and_body_cases(host, catcher, raw, expected):
    summary, detail = store_and_open(host, catcher, raw)
    for key, value in expected.items():
        got = summary[key] if key == "snippet" else detail[key]
        assert got == value, key
    if expected.get("from") == ENVELOPE_FROM:
        assert summary["from"] == ENVELOPE_FROM


def multipart_with(part_headers):
    parts = "".join(f"--b\r\n{headers}\r\n\r\nQUJD\r\n" for headers in part_headers)
    return (f"Subject: ids\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
            f"--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n{parts}--b--\r\n").encode()


def test_content_ids_and_inline_flags(host, catcher):
    b64 = "Content-Transfer-Encoding: base64\r\n"
    raw = multipart_with([
        b64 + "Content-Type: image/gif\r\nContent-ID: <<two@x>>",
        b64 + "Content-Type: image/gif\r\nContent-ID: <>",
        b64 + "Content-Type: image/gif\r\nContent-ID: <att@x>\r\nContent-Disposition: attachment",
        b64 + "Content-Type: image/gif\r\nContent-ID: <in@x>\r\nContent-Disposition: INLINE",
        b64 + "Content-Disposition: attachment; filename=\"a.dat\"",
    ])
    summary, detail = store_and_open(host, catcher, raw)
    assert [(a["contentId"], a["inline"], a["size"]) for a in detail["attachments"]] == [
        ("two@x", True, 3), (None, False, 3), ("att@x", False, 3), ("in@x", True, 3), (None, False, 3)]
    assert detail["attachments"][4]["mime"] == "application/octet-stream"
    assert summary["attachmentCount"] == 3
