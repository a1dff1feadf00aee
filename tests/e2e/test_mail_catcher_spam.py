"""Spam verdicts of caught mail, sent over SMTP and read back with
mail_catcher_get."""
from email.message import EmailMessage
from email.policy import SMTP

from mail_fixtures import catcher  # noqa: F401


def verdict(host, catcher, msg, sender="news@example.test", recipients=("rcpt@example.test",)):
    message_id = catcher.send(msg.as_bytes(), sender=sender, recipients=recipients)
    return host.call("mail_catcher_get", {"id": message_id})["spam"]


def base_message():
    msg = EmailMessage(policy=SMTP)
    msg["From"] = "News <news@example.test>"
    msg["To"] = "rcpt@example.test"
    msg["Subject"] = "Monthly notes"
    msg["Date"] = "Tue, 01 Apr 2025 10:20:30 +0000"
    msg["Message-ID"] = "<1@example.test>"
    msg.set_content("Hello, here are the notes.\n")
    return msg


def test_a_clean_message_scores_zero(host, catcher):
    assert verdict(host, catcher, base_message()) == {"score": 0.0, "threshold": 5.0, "rules": []}


def test_missing_headers_add_up_and_carry_no_detail(host, catcher):
    msg = EmailMessage(policy=SMTP)
    msg["To"] = "rcpt@example.test"
    msg["Subject"] = "Notes"
    msg.set_content("Short body.\n")
    spam = verdict(host, catcher, msg)
    assert spam == {"score": 2.4, "threshold": 5.0, "rules": [
        {"id": "MISSING_MESSAGE_ID", "points": 0.5},
        {"id": "MISSING_DATE", "points": 0.4},
        {"id": "MISSING_FROM", "points": 1.5},
    ]}


def test_links_and_attachments_fire_with_details(host, catcher):
    msg = base_message()
    msg.add_alternative(
        '<p>Please read the full notes online today.</p>'
        '<a href="https://evil.test/login">www.bank.example</a> <a href="https://bit.ly/x">short</a>',
        subtype="html")
    msg.add_attachment(b"MZ", maintype="application", subtype="octet-stream", filename="setup.EXE")
    spam = verdict(host, catcher, msg, recipients=[f"r{i}@example.test" for i in range(11)])
    assert [(r["id"], r.get("detail")) for r in spam["rules"]] == [
        ("MANY_RECIPIENTS", "11"),
        ("BULK_NO_UNSUBSCRIBE", None),
        ("URL_SHORTENER", "bit.ly"),
        ("LINK_TEXT_MISMATCH", "bank.example -> evil.test"),
        ("EXECUTABLE_ATTACHMENT", "setup.EXE"),
    ]
    assert all("detail" not in r for r in spam["rules"] if r["id"] == "BULK_NO_UNSUBSCRIBE")
    assert spam["score"] == 8.0
