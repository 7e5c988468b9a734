#!/usr/bin/env bash
# A Postfix relay on 127.0.0.1 in front of the tests' recording server (tests/fixtures/smtp_server.py), set up as
# real relays refuse or throttle mail. Everything lives under DIR: its own configuration (DIR/etc), queue
# (DIR/queue) and data (DIR/data) directories, its log (DIR/maillog); no DNS (the next hop is an address literal,
# host lookups go through the hosts file), loopback only. The Postfix package's mail system stays unconfigured.
#
#   tools/relay.sh start DIR --next-hop PORT [--policy POLICY] [--port PORT] [--quick]
#   tools/relay.sh stop DIR
#
# start prints the port the relay listens on (a free one unless --port) once it answers, and exits; stop ends
# the relay and waits until its processes are gone. Policies:
#   open            relays every mail
#   relay-denied    loopback is not a trusted network: every recipient "554 5.7.1 Relay access denied"
#   relay-deferred  the same deferred, as Debian's default (defer_unauth_destination): "454 4.7.1"
#   tls-required    STARTTLS before MAIL: "530 5.7.0 Must issue a STARTTLS command first" (self-signed certificate)
#   rate-limited    10 mails a minute per client, loopback included: "450 4.7.1 Error: too much mail"
#   fqdn-helo       reject_non_fqdn_helo_hostname: "504 5.5.2 <name>: Helo command rejected"
#   unverified-recipient  reject_unverified_recipient: a mailbox the next hop refuses gets "450 4.1.1"
#   relay-domains   relays only to campus.example and library.example.org (reject_unauth_destination):
#                   any other domain "554 5.7.1 <addr>: Relay access denied"
#   recipient-limit smtpd_recipient_limit = 2: the third recipient of a mail "452 4.5.3 Error: too many recipients"
#   no-smtputf8     smtputf8_enable = no: EHLO offers no SMTPUTF8
#   sasl            relays for logged-in clients only (AUTH PLAIN LOGIN through Dovecot, user "duelark",
#                   password "relay-secret"); loopback is not a trusted network
# --quick drops Postfix's pause after each refused command (smtpd_error_sleep_time) and its arrival pacing
# (in_flow_delay), for tests that count commands rather than time them; without it the relay paces as shipped.
# Postfix's master starts as root and runs its daemons as the postfix user: start needs root.
set -euo pipefail

usage() {
  sed -n '7,8p' "$0" | sed 's/^#   //' >&2
  exit 2
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2

master=/usr/lib/postfix/sbin/master
if [ ! -x "$master" ]; then
  echo "relay.sh: Postfix is not installed (tools/setup.sh installs it)" >&2
  exit 3
fi

# Ends the master named in a pid file with SIGTERM (Postfix's and Dovecot's masters end their daemons then; for
# Postfix this is what "postfix stop" sends, without its slow checks) and waits until it is gone. Only this relay's
# master: a stale pid file may name another process by now, so its command line must hold `mark`.
stop_master() {
  local pidfile=$1 mark=$2 name=$3 pid
  [ -f "$pidfile" ] || return 0
  pid=$(tr -d ' \n' <"$pidfile")
  [ -n "$pid" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$mark" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "relay.sh: $name ($pid) did not stop within 10 s" >&2
  return 1
}

stop_relay() {
  stop_master "$dir/dovecot-run/master.pid" "$dir/etc/dovecot.conf" "Dovecot's master" || true
  stop_master "$dir/queue/pid/master.pid" "-c $dir/etc" "the relay's master"
}

case $command in
stop)
  [ -d "$dir" ] || exit 0
  dir=$(cd "$dir" && pwd)
  stop_relay
  exit
  ;;
start) ;;
*) usage ;;
esac

policy=open
port=
next_hop=
quick=no
while [ $# -gt 0 ]; do
  case $1 in
  --policy) policy=$2; shift 2 ;;
  --port) port=$2; shift 2 ;;
  --next-hop) next_hop=$2; shift 2 ;;
  --quick) quick=yes; shift ;;
  *) usage ;;
  esac
done
[ -n "$next_hop" ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "relay.sh: Postfix's master must be started as root" >&2
  exit 3
fi
if [ -z "$port" ]; then
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi

mkdir -p "$dir/etc" "$dir/queue" "$dir/data"
dir=$(cd "$dir" && pwd)
# The daemons run as postfix: the path to the queue must be open to them (the directories above DIR too).
chmod 0755 "$dir" "$dir/etc"
chown root:root "$dir/queue"
chown postfix:postfix "$dir/data"

restrictions=
mynetworks=127.0.0.0/8
case $policy in
open)
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject"
  ;;
relay-denied | relay-deferred)
  action=reject_unauth_destination
  [ "$policy" = relay-deferred ] && action=defer_unauth_destination
  mynetworks=192.0.2.0/24
  restrictions="smtpd_relay_restrictions = permit_mynetworks, $action"
  ;;
tls-required)
  mkdir -p "$dir/tls"
  if [ ! -f "$dir/tls/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=relay.duelark.test \
      -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" >/dev/null 2>&1
  fi
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_tls_security_level = encrypt
smtpd_tls_cert_file = $dir/tls/cert.pem
smtpd_tls_key_file = $dir/tls/key.pem"
  ;;
rate-limited)
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_client_message_rate_limit = 10
anvil_rate_time_unit = 60s
smtpd_client_event_limit_exceptions ="
  ;;
fqdn-helo)
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname"
  ;;
unverified-recipient)
  # The probe asks the next hop; smtpd waits for its answer (polls) rather than answer "in progress".
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = reject_unverified_recipient
address_verify_poll_count = 30
address_verify_poll_delay = 1s"
  ;;
relay-domains)
  mynetworks=192.0.2.0/24
  restrictions="relay_domains = campus.example, library.example.org
relay_transport = relay:[127.0.0.1]:$next_hop
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination"
  ;;
recipient-limit)
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_limit = 2"
  ;;
no-smtputf8)
  restrictions="smtpd_relay_restrictions = permit_mynetworks, reject
smtputf8_enable = no"
  ;;
sasl)
  mynetworks=192.0.2.0/24
  restrictions="smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_relay_restrictions = permit_sasl_authenticated, reject"
  ;;
*)
  echo "relay.sh: unknown policy $policy" >&2
  exit 2
  ;;
esac

pacing=
if [ "$quick" = yes ]; then
  pacing="smtpd_error_sleep_time = 0
in_flow_delay = 0"
fi

cat >"$dir/etc/main.cf" <<EOF
# Written by tools/relay.sh: policy $policy
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.duelark.test
mydomain = duelark.test
myorigin = \$myhostname
mydestination =
local_recipient_maps =
local_transport = error:5.1.1 local delivery is off
alias_maps =
alias_database =
biff = no
append_dot_mydomain = no
notify_classes =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = $mynetworks
relayhost = [127.0.0.1]:$next_hop
smtp_dns_support_level = disabled
smtp_host_lookup = native
smtpd_peername_lookup = no
smtp_tls_security_level = none
maximal_queue_lifetime = 1h
bounce_queue_lifetime = 1h
$restrictions
$pacing
EOF

cat >"$dir/etc/master.cf" <<EOF
# Written by tools/relay.sh: one SMTP listener on loopback, no chroot, no local delivery.
127.0.0.1:$port inet n - n - - smtpd
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF

# The queue as "postfix start" would create it, then the master alone (-w: returns once it runs).
stop_relay || true
(
  cd "$dir/queue"
  for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    mkdir -p $d && chown postfix:root $d && chmod 0700 $d
  done
  mkdir -p maildrop public pid
  chown postfix:postdrop maildrop public && chmod 0730 maildrop && chmod 0710 public
  chown root:root pid && chmod 0755 pid
)
if [ "$policy" = sasl ]; then
  # Dovecot's authentication service alone, its socket where smtpd_sasl_path points, its state under DIR.
  mkdir -p "$dir/dovecot-run" "$dir/dovecot-state"
  echo 'duelark:{PLAIN}relay-secret' >"$dir/etc/users"
  chmod 0644 "$dir/etc/users"
  cat >"$dir/etc/dovecot.conf" <<DOVECOT
protocols =
base_dir = $dir/dovecot-run
state_dir = $dir/dovecot-state
log_path = $dir/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/etc/users
}
userdb {
  driver = static
  args = uid=postfix gid=postfix home=/nonexistent
}
service auth {
  unix_listener $dir/queue/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
}
DOVECOT
  if ! /usr/sbin/dovecot -c "$dir/etc/dovecot.conf" >"$dir/dovecot-start.log" 2>&1; then
    echo "relay.sh: Dovecot did not start:" >&2
    cat "$dir/dovecot-start.log" >&2
    exit 1
  fi
  for _ in $(seq 100); do
    [ -S "$dir/queue/private/auth" ] && break
    sleep 0.1
  done
fi
if ! "$master" -c "$dir/etc" -w >"$dir/start.log" 2>&1; then
  echo "relay.sh: Postfix did not start:" >&2
  cat "$dir/start.log" >&2
  [ -f "$dir/maillog" ] && tail -n 5 "$dir/maillog" >&2
  exit 1
fi
for _ in $(seq 100); do
  # Listening, seen without a connection (one would show in the relay's log and counts).
  if grep -qi "^ *[0-9]*: 0100007F:$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp; then
    echo "$port"
    exit 0
  fi
  sleep 0.1
done
echo "relay.sh: Postfix did not listen on 127.0.0.1:$port within 10 s" >&2
stop_relay || true
exit 1
