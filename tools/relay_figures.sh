#!/usr/bin/env bash
# Time and connections of one headless run of N readers (default 500) through a Postfix relay (tools/relay.sh, with
# Postfix's shipped error pacing) that refuses every recipient (relay-denied) and one that takes 10 mails a minute
# per client (rate-limited), for the program and, when given, a reference build of it beside it.
#   tools/relay_figures.sh EXE [REFERENCE_EXE] [--readers N] [--policies "relay-denied rate-limited"]
# Needs root (Postfix's master) and python3-aiosmtpd (the recording server behind the relay).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3

exes=()
readers=500
policies="relay-denied rate-limited"
while [ $# -gt 0 ]; do
  case $1 in
  --readers) readers=$2; shift 2 ;;
  --policies) policies=$2; shift 2 ;;
  *) exes+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#exes[@]} -ge 1 ] || { sed -n 5p "$0" | sed 's/^#   //' >&2; exit 2; }

work=$(mktemp -d)
chmod 0755 "$work" # the relay's daemons run as postfix
recorder=
cleanup() {
  [ -d "$work/relay" ] && "$root/tools/relay.sh" stop "$work/relay" >/dev/null 2>&1 || true
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; wait "$recorder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# N readers, one loan each, due tomorrow, every address valid.
"$py" - "$work/library.db" "$readers" <<'EOF'
import datetime, sqlite3, sys
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
db.executescript("""
    CREATE TABLE C_Patron (ID integer primary key, PName text, CardNo text, Email text);
    CREATE TABLE B_Brief (CtrlNo integer primary key, F200 text);
    CREATE TABLE C_Loan (LoanNo integer primary key, ID integer not null, CtrlNo integer not null,
                         DateLoan text, DateDue text, DateRetu text);
    INSERT INTO B_Brief VALUES (1, '红楼梦／曹雪芹著');
""")
noon = datetime.datetime.combine(datetime.date.today(), datetime.time(12))
fmt = lambda d: d.strftime("%Y-%m-%d %H:%M:%S")
for i in range(1, n + 1):
    db.execute("INSERT INTO C_Patron VALUES (?,?,?,?)", (i, "读者%d" % i, "%08d" % (20000000 + i), "reader%d@example.org" % i))
    db.execute("INSERT INTO C_Loan VALUES (?,?,1,?,?,NULL)",
               (i, i, fmt(noon - datetime.timedelta(days=29)), fmt(noon + datetime.timedelta(days=1))))
db.commit()
EOF

"$py" "$root/tests/fixtures/smtp_server.py" --outdir "$work/recorded" >"$work/recorder.port" &
recorder=$!
mkdir -p "$work/recorded"
for _ in $(seq 100); do [ -s "$work/recorder.port" ] && break; sleep 0.1; done
next_hop=$(head -n 1 "$work/recorder.port")

printf '%-14s %-40s %9s %12s %12s %14s %6s\n' policy program seconds connections "MAIL sent" "no QUIT" exit
for policy in $policies; do
  for exe in "${exes[@]}"; do
    port=$("$root/tools/relay.sh" start "$work/relay" --policy "$policy" --next-hop "$next_hop")
    cfg="$work/cfg"
    rm -rf "$cfg"
    mkdir -p "$cfg"
    cp "$work/library.db" "$cfg/library.db"
    cp "$root/MailContent.xml" "$cfg/MailContent.xml"
    set_value() { "$exe" --config-dir "$cfg" config set "$@" >/dev/null; }
    set_value Main QueryType 1
    set_value Main PreDates 3
    set_value Main SufDates 3
    set_value Main SaveHistory False
    set_value MailServer Host 127.0.0.1
    set_value MailServer Port "$port"
    set_value MailServer Security none
    set_value MailServer SenderMail circulation@library.example.org
    set_value MailServer Username ""
    set_value MailServer Password ""
    set_value MailServer AuthType satNone
    set_value MailServer AdminEmail admin@library.example.org
    set_value sybase Driver sqlite
    set_value sybase DataSource library.db
    for key in Database UserID Password; do set_value sybase $key ""; done

    log="$work/relay/maillog"
    : >"$log.before"
    [ -f "$log" ] && cp "$log" "$log.before"
    start=$(date +%s.%N)
    set +e
    "$exe" --config-dir "$cfg" run --quiet >/dev/null 2>"$work/run.err"
    status=$?
    set -e
    end=$(date +%s.%N)
    # The relay logs each connection's end a moment later.
    for _ in $(seq 100); do
      new=$(tail -c +"$(($(wc -c <"$log.before") + 1))" "$log")
      c=$(grep -c 'postfix/smtpd\[[0-9]*\]: connect from' <<<"$new" || true)
      d=$(grep -c 'postfix/smtpd\[[0-9]*\]: disconnect from' <<<"$new" || true)
      [ "$c" = "$d" ] && break
      sleep 0.1
    done
    mails=$(grep -o ' mail=[0-9/]*' <<<"$new" | sed 's/.*[=/]//' | awk '{ n += $1 } END { print n + 0 }')
    noquit=$(grep 'postfix/smtpd\[[0-9]*\]: disconnect from' <<<"$new" | grep -vc ' quit=1' || true)
    printf '%-14s %-40s %9.1f %12s %12s %14s %6s\n' "$policy" "$exe" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$c" \
      "${mails:-0}" "$noquit" "$status"
    tail -n 1 "$work/run.err" | cut -c1-200 | sed 's/^/    /'
    "$root/tools/relay.sh" stop "$work/relay"
    rm -rf "$work/relay"
  done
done
