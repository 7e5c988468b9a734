#!/usr/bin/python3
"""Prints stored mails as a reader sees them: sender, recipient, subject and the HTML body as plain text.
    /usr/bin/python3 tools/show_mail.py FILE.eml [...]
"""
import email
import email.header
import email.policy
import html
import re
import sys


def text_of(body_html):
    text = re.sub(r"(?i)<br\s*/?>|</br>|</p>", "\n", body_html)
    text = re.sub(r"<[^>]+>", "", text)
    text = html.unescape(text)
    return "\n".join(line.strip() for line in text.splitlines() if line.strip())


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    part = msg.get_body(preferencelist=("html", "plain")) or msg
    charset = part.get_content_charset() or "utf-8"
    # Mail programs read the gb2312 label with the GBK table; so do we.
    if charset.lower() == "gb2312":
        charset = "gbk"
    body = part.get_payload(decode=True).decode(charset, errors="replace")
    print("发件人:", msg["From"])
    print("收件人:", msg["To"])
    print("主题:  ", msg["Subject"])
    print(text_of(body))
    print()
