#!/usr/bin/python3
"""Figures for the run's reliability, measured against the real executable (never part of the test suite).

1. Records lost when a run is killed: N runs (one connection per mail) against a test SMTP server that delays
   its QUIT reply, each killed with SIGKILL at a random moment; every mail the server accepted must have its
   history record.
2. Time of a run of 100 readers against a server that accepts connections and never greets, ConnectTimeout=T:
   the run stops trying after three readers (target under 3 x T + a few seconds).
3. Once a day: a run cut short after two mails (the server goes away), then two more runs the same day; how often
   each reader was mailed (target: once).
4. A server that answers the final "." late: Timeout=5, every reply to the final "." 6 s late; mails delivered,
   recorded, exit status, mailed again by a second run (target: all recorded, exit 0, none again). Then the same
   with DataTimeout=2: the mails are unconfirmed (exit 3), and a second run mails none of them again.

usage: tools/reliability_figures.py BUILD_DIR [--kills 20] [--connect-timeout 5] [--only kills,unreachable,day,late]
"""
import argparse
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "fixtures", "smtp_server.py")


def start_server(outdir, *args):
    proc = subprocess.Popen(["/usr/bin/python3", SERVER, "--outdir", outdir, *args], stdout=subprocess.PIPE,
                            text=True)
    return proc, int(proc.stdout.readline())


def configure(exe, conf, port, readers, loans, extra=()):
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "make_library_db.py"), "--loans", str(loans),
                    "--readers", str(readers), "--mix", "due", os.path.join(conf, "library.db")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cp", os.path.join(ROOT, "MailContent.xml"), conf], check=True)
    values = [("sybase", "Driver", "sqlite"), ("sybase", "DataSource", "library.db"), ("sybase", "Database", ""),
              ("sybase", "UserID", ""), ("sybase", "Password", ""), ("mssql", "Driver", "sqlite"),
              ("mssql", "DataSource", "history.db"), ("mssql", "Database", ""), ("mssql", "UserID", ""),
              ("mssql", "Password", ""), ("MailServer", "Host", "127.0.0.1"), ("MailServer", "Port", str(port)),
              ("MailServer", "Security", "none"), ("MailServer", "SenderMail", "library@example.org"),
              ("MailServer", "Username", ""), ("MailServer", "Password", ""), ("MailServer", "AuthType", "satNone"),
              ("MailServer", "AdminEmail", "admin@example.org"), ("Main", "SaveHistory", "True"), *extra]
    for section, key, value in values:
        subprocess.run([exe, "--config-dir", conf, "config", "set", section, key, value], check=True,
                       stdout=subprocess.DEVNULL)


def kills(exe, count):
    lost_total, accepted_total = 0, 0
    for i in range(count):
        with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
            server, port = start_server(mails, "--quit-delay", "100")
            try:
                configure(exe, conf, port, readers=40, loans=80, extra=[("MailServer", "ReuseConnection", "false")])
                env = dict(os.environ, STATE_DIRECTORY=os.path.join(conf, "state"))
                run = subprocess.Popen([exe, "--config-dir", conf, "run"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env)
                time.sleep(random.uniform(0.3, 2.5))
                run.send_signal(signal.SIGKILL)
                run.wait()
            finally:
                server.terminate()
                server.wait()
            accepted = []
            for name in sorted(os.listdir(mails)):
                try:
                    with open(os.path.join(mails, name)) as f:
                        rcpts = json.load(f)["rcpt_tos"]
                except ValueError:
                    continue  # cut off while being stored: never accepted
                if rcpts != ["admin@example.org"]:
                    accepted.extend(rcpts)
            recorded = []
            history = os.path.join(conf, "history.db")
            if os.path.exists(history):
                recorded = [r[0] for r in sqlite3.connect(history).execute("select Email from tb_SendHistory")]
            lost = [a for a in accepted if a not in recorded]
            lost_total += len(lost)
            accepted_total += len(accepted)
            print(f"kill {i + 1:2}: accepted {len(accepted):3}, recorded {len(recorded):3}, lost {len(lost)}")
    print(f"records lost: {lost_total} of {accepted_total} accepted mails in {count} killed runs (target 0)")


def unreachable(exe, timeout):
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
        server, port = start_server(mails, "--mode", "silent")
        try:
            configure(exe, conf, port, readers=100, loans=100, extra=[("MailServer", "ConnectTimeout", str(timeout))])
            env = dict(os.environ, STATE_DIRECTORY=os.path.join(conf, "state"))
            start = time.monotonic()
            done = subprocess.run([exe, "--config-dir", conf, "run"], capture_output=True, text=True, env=env)
            took = time.monotonic() - start
        finally:
            server.terminate()
            server.wait()
        readers = sum(1 for line in done.stdout.splitlines() if "\t" in line)
        print(f"never-greeting server, {readers} readers, ConnectTimeout={timeout}s: run took {took:.1f} s, "
              f"exit {done.returncode} (target under {3 * timeout} s + a few)")


def mails_in(outdir):
    """The recipient lists of the mails a test server stored, the administrator's summaries left out."""
    mails = []
    for name in sorted(os.listdir(outdir)):
        if name.endswith(".json"):
            with open(os.path.join(outdir, name)) as f:
                rcpts = json.load(f)["rcpt_tos"]
            if rcpts != ["admin@example.org"]:
                mails.append(",".join(sorted(rcpts)))
    return mails


def run(exe, conf, *extra):
    env = dict(os.environ, STATE_DIRECTORY=os.path.join(conf, "state"))
    return subprocess.run([exe, "--config-dir", conf, "run", *extra], capture_output=True, text=True, env=env)


def once_a_day(exe):
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as first, \
            tempfile.TemporaryDirectory() as later:
        server, port = start_server(first, "--stop-after", "2")
        try:
            configure(exe, conf, port, readers=12, loans=40)
            cut = run(exe, conf)
        finally:
            server.terminate()
            server.wait()
        server, port = start_server(later)
        try:
            subprocess.run([exe, "--config-dir", conf, "config", "set", "MailServer", "Port", str(port)], check=True)
            second = run(exe, conf)
            third = run(exe, conf)
        finally:
            server.terminate()
            server.wait()
        counts = {}
        for mail in mails_in(first) + mails_in(later):
            counts[mail] = counts.get(mail, 0) + 1
        # The readers a run would mail: rows of the last run that were mailed or skipped as mailed today.
        mailable = [line.split("\t")[2] for line in third.stdout.splitlines()
                    if line.count("\t") == 5 and line.split("\t")[3] in ("成功", "今日已发送")]
        print(f"cut short after 2 mails (exit {cut.returncode}), then two runs (exit {second.returncode}, "
              f"{third.returncode}): {len(mailable)} readers with an address")
        histogram = {}
        for n in counts.values():
            histogram[n] = histogram.get(n, 0) + 1
        never = len(mailable) - len(counts)
        times = ", ".join(f"{n} times: {histogram[n]}" for n in sorted(histogram))
        print(f"  readers mailed {times}; never: {never} (target: every reader once)")
        skipped = sum(1 for line in third.stdout.splitlines() if "\t今日已发送\t" in line)
        print(f"  third run: {skipped} readers skipped as 今日已发送, {len(third.stdout.splitlines()) - skipped} other rows")


def late_final_reply(exe):
    for data_timeout in (None, 2):
        with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
            server, port = start_server(mails, "--data-delay", "6000")
            try:
                extra = [("MailServer", "Timeout", "5"), ("MailServer", "Security", "none")]
                if data_timeout:
                    extra.append(("MailServer", "DataTimeout", str(data_timeout)))
                # Four readers with an address among the library's.
                configure(exe, conf, port, readers=5, loans=8, extra=extra)
                start = time.monotonic()
                first = run(exe, conf)
                took = time.monotonic() - start
                delivered = len(mails_in(mails))
                history = os.path.join(conf, "history.db")
                recorded = sqlite3.connect(history).execute("select count(*) from tb_SendHistory").fetchone()[0] \
                    if os.path.exists(history) else 0
                unconfirmed = sum(1 for line in first.stdout.splitlines() if "\t未确认\t" in line)
                second = run(exe, conf)
                again = len(mails_in(mails)) - delivered
            finally:
                server.terminate()
                server.wait()
            label = "DataTimeout default (600 s)" if data_timeout is None else f"DataTimeout={data_timeout}"
            print(f"final reply 6 s late, Timeout=5, {label}: delivered {delivered}, recorded {recorded}, "
                  f"unconfirmed {unconfirmed}, exit {first.returncode} ({took:.0f} s); "
                  f"a second run: exit {second.returncode}, mailed again {again} (target 0)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--connect-timeout", type=int, default=5)
    ap.add_argument("--only", default="kills,unreachable,day,late")
    args = ap.parse_args()
    only = args.only.split(",")
    exe = os.path.join(os.path.abspath(args.build), "duelark")
    if args.kills and "kills" in only:
        kills(exe, args.kills)
    if "unreachable" in only:
        unreachable(exe, args.connect_timeout)
    if "day" in only:
        once_a_day(exe)
    if "late" in only:
        late_final_reply(exe)


if __name__ == "__main__":
    sys.exit(main())
