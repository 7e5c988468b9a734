#!/usr/bin/env bash
# The main job on the embedded default, with one command: installs what is missing, builds, makes a demo
# library (SQLite), starts a local SMTP sink that keeps every mail as a file, runs `duelark run` headless and
# shows what the administrator and two readers received. Works in demo/ and the build only; safe to repeat.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=$root/demo
py=/usr/bin/python3

SETUP_FOR=demo "$root/tools/setup.sh" "$build" >/dev/null
duelark=$build/duelark

mkdir -p "$demo"
rm -rf "$demo/mail" "$demo/library.db"
# The demo's own state directory, its day ledger cleared: every run of the demo mails the new library's readers.
export STATE_DIRECTORY=$demo/state
rm -f "$demo"/state/day-ledger-*.tsv
# Due dates are relative to today, so the library is made afresh on every run.
"$py" "$root/tools/make_library_db.py" --loans 400 --readers 120 --seed 7 "$demo/library.db" >/dev/null
cp "$root/MailContent.xml" "$demo/MailContent.xml"

"$py" "$root/tools/mail_sink.py" "$demo/mail" > "$demo/sink.port" &
sink=$!
trap 'kill $sink 2>/dev/null || true; wait $sink 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$demo/sink.port" ] && break; sleep 0.1; done
port=$(head -n 1 "$demo/sink.port")
[ -n "$port" ] || { echo "demo: the mail sink did not start" >&2; exit 1; }

set_value() { "$duelark" --config-dir "$demo" config set "$@"; }
set_value Main QueryType 1
set_value Main PreDates 3
set_value Main SufDates 3
set_value Main SaveHistory True
set_value MailServer Host 127.0.0.1
set_value MailServer Port "$port"
set_value MailServer Security none
# Scrambled values carry Latin-1 only: the sender's display name stays ASCII.
set_value MailServer SenderMail "Library Circulation <circulation@library.example.org>"
set_value MailServer Username ""
set_value MailServer Password ""
set_value MailServer AuthType satNone
set_value MailServer AdminEmail admin@library.example.org
for kind in sybase mssql; do
  set_value $kind Driver sqlite
  set_value $kind Database ""
  set_value $kind UserID ""
  set_value $kind Password ""
done
set_value sybase DataSource library.db
set_value mssql DataSource history.db

echo "== duelark --config-dir demo run"
# One line per reader on stdout; the counters come on stderr, here.
"$duelark" --config-dir "$demo" run > "$demo/run.txt"
echo "$(wc -l < "$demo/run.txt") readers in demo/run.txt, the first one:"
head -n 1 "$demo/run.txt"
echo

summary=$(grep -l -m1 '^X-Envelope-To: admin@library.example.org' "$demo"/mail/*.eml | tail -n 1)
readers=$(grep -L '^X-Envelope-To: admin@library.example.org' "$demo"/mail/*.eml | head -n 2)
echo "== the administrator's summary"
"$py" "$root/tools/show_mail.py" "$summary"
echo "== two reminders, as the readers see them"
# shellcheck disable=SC2086
"$py" "$root/tools/show_mail.py" $readers
echo "$(ls "$demo"/mail/*.eml | wc -l) mails are in demo/mail/, the send history in demo/history.db."
