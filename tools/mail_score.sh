#!/usr/bin/env bash
# Reads stored mails as readers' programs do and prints what they make of them:
#   - a strict GB2312 decoder (Python's codec, as lynx, mutt and SpamAssassin use one): how many bodies decode;
#   - w3m (-dump -I gb2312): how many bodies it shows with every character as sent;
#   - SpamAssassin's local tests (no network, no Bayes): the range of scores and every rule that fires.
#   tools/mail_score.sh [MAIL_DIR]      (default demo/mail, which tools/demo.sh fills)
# Needs spamassassin and w3m (tools/setup.sh installs them). Exit status 1 when a body does not decode strictly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/demo/mail}
py=/usr/bin/python3

shopt -s nullglob
mails=("$dir"/*.eml)
[ ${#mails[@]} -gt 0 ] || { echo "mail_score: no .eml files in $dir (run tools/demo.sh first)" >&2; exit 1; }
for tool in spamassassin w3m; do
  command -v "$tool" >/dev/null || { echo "mail_score: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One mbox for one SpamAssassin start (loading its rules takes most of its time).
for f in "${mails[@]}"; do
  echo "From duelark@localhost Thu Jan  1 00:00:00 2026"
  tr -d '\r' < "$f" | sed 's/^From />From /'
  echo
done > "$work/all.mbox"
spamassassin --local --test-mode --mbox --nocreate-prefs --prefspath=/dev/null \
  --cf='use_bayes 0' --cf='use_auto_whitelist 0' --cf='add_header all Rules _TESTSSCORES(,)_' \
  < "$work/all.mbox" > "$work/scored.mbox"
spamassassin_version=$(spamassassin --version | head -n 1)

"$py" - "$work" "$spamassassin_version" "${mails[@]}" <<'EOF'
import collections
import email
import email.policy
import html
import re
import subprocess
import sys

work, sa_version, paths = sys.argv[1], sys.argv[2], sys.argv[3:]


def html_part(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    part = msg.get_body(preferencelist=("html", "plain")) or msg
    return part.get_payload(decode=True), (part.get_content_charset() or "us-ascii")


def visible(text):
    """The characters a reader sees, without markup and blanks."""
    text = re.sub(r"(?is)<head>.*?</head>|<!DOCTYPE[^>]*>|<[^>]+>", "", text)
    return re.sub(r"\s+", "", html.unescape(text).replace("\xa0", " "))


strict_failed, w3m_failed = [], []
for path in paths:
    name = path.rsplit("/", 1)[-1]
    payload, charset = html_part(path)
    try:
        payload.decode(charset)  # Python's gb2312 is the strict table
    except (UnicodeDecodeError, LookupError) as e:
        strict_failed.append("%s (%s)" % (name, e))
    # What the sender meant: GB18030 holds GB2312 and GBK, so it reads either.
    meant = visible(payload.decode("gb18030", "replace"))
    shown = subprocess.run(["w3m", "-dump", "-T", "text/html", "-I", charset, "-O", "UTF-8", "-cols", "1000"],
                           input=payload, capture_output=True, check=True).stdout.decode("utf-8", "replace")
    if re.sub(r"\s+", "", shown.replace("\xa0", " ")) != meant:
        w3m_failed.append(name)

total = len(paths)
print("mails: %d" % total)
print("strict GB2312 decoder: %d of %d decode" % (total - len(strict_failed), total))
for line in strict_failed:
    print("  fails: " + line)
print("w3m -dump -I gb2312: %d of %d show every character as sent" % (total - len(w3m_failed), total))
if w3m_failed:
    print("  differs: " + " ".join(w3m_failed))

with open(work + "/scored.mbox", encoding="utf-8", errors="replace") as f:
    scored = f.read()
heads = [block.split("\n\n", 1)[0] for block in re.split(r"(?m)^From duelark@localhost .*\n", scored) if block.strip()]
scores, fired, weight = [], collections.Counter(), {}
for head in heads:
    unfolded = re.sub(r"\n[ \t]+", " ", head)
    status = re.search(r"(?m)^X-Spam-Status: .*?score=(-?[\d.]+)", unfolded)
    rules = re.search(r"(?m)^X-Spam-Rules: (.*)$", unfolded)
    if not status:
        continue
    scores.append(float(status.group(1)))
    for item in (rules.group(1).replace(" ", "").split(",") if rules else []):
        if "=" in item:
            rule, points = item.split("=", 1)
            fired[rule] += 1
            weight[rule] = points
scores.sort()
print("%s, local tests only: %d mails scored" % (sa_version, len(scores)))
if scores:
    print("  score: min %.1f, median %.1f, max %.1f; above 1.0: %d of %d"
          % (scores[0], scores[len(scores) // 2], scores[-1], sum(s > 1.0 for s in scores), len(scores)))
    print("  rules that fire (points, mails):")
    for rule, count in sorted(fired.items(), key=lambda kv: (-float(weight[kv[0]]), kv[0])):
        print("    %-24s %6s  %d of %d" % (rule, weight[rule], count, len(scores)))
sys.exit(1 if strict_failed else 0)
EOF
