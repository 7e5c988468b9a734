#!/usr/bin/python3
"""Figures for once a day at the edges, measured against the real executable (never part of the test suite).

1. Kill loop: one configuration with 2,000 readers and a server that answers every final "." 50 ms late; 30 runs,
   each killed with SIGKILL at a random moment, then one run to its end. Readers mailed twice, readers with an
   address never mailed (lost), and mails the server accepted that have no history record (target: 0, 0, 0).
2. Midnight (faketime): a run that starts at 23:59:55 and goes past midnight, then the next morning's run at 08:30;
   and a run cut short at 23:58 (the server goes away) repeated at 00:03. Readers mailed twice (target 0).
3. Unreadable waiting lines: a waiting file with 2,000,000 lines that do not read as records; peak memory of the
   run that sets them aside (GNU time's maximum resident set size).

usage: tools/day_edges_figures.py BUILD_DIR [--kills 30] [--readers 2000] [--bad-lines 2000000]
                                  [--only kills,midnight,badlines]
"""
import argparse
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from reliability_figures import configure, mails_in, start_server  # noqa: E402


def run(exe, conf, *extra, at=None, env_extra=None):
    env = dict(os.environ, STATE_DIRECTORY=os.path.join(conf, "state"), **(env_extra or {}))
    # A sanitizer build under faketime's preloaded library.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    command = [exe, "--config-dir", conf, "run", *extra]
    if at:
        command = ["faketime", at, *command]
    return subprocess.run(command, capture_output=True, text=True, env=env)


ADDRESS = re.compile(r"[^\s<>,，;]+@[^\s<>,，;]+")


def addresses(text):
    """A reader's addresses as one key, however the cell or the envelope lists them."""
    return ",".join(sorted(a.lower() for a in ADDRESS.findall(text)))


def twice(mails):
    counts = {}
    for mail in mails:
        counts[mail] = counts.get(mail, 0) + 1
    return sum(1 for n in counts.values() if n > 1), counts


def kill_loop(exe, kills, readers):
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
        server, port = start_server(mails, "--data-delay", "50")
        try:
            configure(exe, conf, port, readers=readers, loans=readers * 2)
            env = dict(os.environ, STATE_DIRECTORY=os.path.join(conf, "state"), ASAN_OPTIONS="detect_leaks=0")
            for i in range(kills):
                proc = subprocess.Popen([exe, "--config-dir", conf, "run"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env)
                time.sleep(random.uniform(0.5, 4.0))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            last = run(exe, conf)
        finally:
            server.terminate()
            server.wait()
        delivered = mails_in(mails)
        doubled, counts = twice(delivered)
        delivered_keys = {addresses(m) for m in counts}
        rows = [line.split("\t") for line in last.stdout.splitlines() if line.count("\t") == 5]
        mailable = [addresses(f[2]) for f in rows if f[3] in ("成功", "今日已发送", "未确认")]
        # Readers left in flight by a kill (the final "." may not have gone out): never mailed again automatically,
        # listed for the operator (run --again).
        in_flight = [addresses(f[2]) for f in rows if "服务器未确认" in f[5]]
        lost = [a for a in mailable if a not in delivered_keys and a not in in_flight]
        history = os.path.join(conf, "history.db")
        recorded = set()
        if os.path.exists(history):
            recorded = {addresses(r[0]) for r in sqlite3.connect(history).execute("select Email from tb_SendHistory")}
        missing = [m for m in delivered_keys if m not in recorded and m not in in_flight]
        # A reader the server stored while the run, killed, never had its reply: no record, not mailed again.
        unrecorded_in_flight = [m for m in delivered_keys if m not in recorded and m in in_flight]
        unconfirmed = last.stderr.count("没有得到服务器确认")
        print(f"kill loop: {readers} readers, {kills} kills, final reply 50 ms late; last run exit {last.returncode}")
        never = sum(1 for a in in_flight if a not in delivered_keys)
        print(f"  mails delivered {len(delivered)}, readers mailed twice {doubled}, lost {len(lost)}, "
              f"history records missing {len(missing)}; readers left unconfirmed by a kill: {len(in_flight)} "
              f"(delivered without a record: {len(unrecorded_in_flight)}, never delivered: {never}; named on stderr: "
              f"{'yes' if unconfirmed else 'no'})")


def midnight(exe):
    day = time.strftime("%Y-%m-%d", time.localtime(time.time()))
    nextday = time.strftime("%Y-%m-%d", time.localtime(time.time() + 86400))
    # A run that goes past midnight, then the next morning's.
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
        server, port = start_server(mails, "--data-delay", "60")
        try:
            configure(exe, conf, port, readers=200, loans=300)
            first = run(exe, conf, at=f"{day} 23:59:55")
            morning = run(exe, conf, at=f"{nextday} 08:30:00")
        finally:
            server.terminate()
            server.wait()
        doubled, _ = twice(mails_in(mails))
        print(f"run from 23:59:55 past midnight (exit {first.returncode}), next morning 08:30 (exit "
              f"{morning.returncode}): readers mailed twice {doubled} (target 0)")
    # A failed run at 23:58, repeated at 00:03.
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as first_mails, \
            tempfile.TemporaryDirectory() as later_mails:
        server, port = start_server(first_mails, "--stop-after", "50")
        try:
            configure(exe, conf, port, readers=120, loans=200)
            cut = run(exe, conf, at=f"{day} 23:58:00")
        finally:
            server.terminate()
            server.wait()
        server, port = start_server(later_mails)
        try:
            subprocess.run([exe, "--config-dir", conf, "config", "set", "MailServer", "Port", str(port)], check=True)
            repeat = run(exe, conf, at=f"{nextday} 00:03:00")
        finally:
            server.terminate()
            server.wait()
        doubled, _ = twice(mails_in(first_mails) + mails_in(later_mails))
        print(f"run cut short at 23:58 (exit {cut.returncode}), repeated at 00:03 (exit {repeat.returncode}): "
              f"readers mailed twice {doubled} (target 0)")


def bad_lines(exe, count):
    with tempfile.TemporaryDirectory() as conf, tempfile.TemporaryDirectory() as mails:
        server, port = start_server(mails)
        try:
            configure(exe, conf, port, readers=5, loans=10)
            state = os.path.join(conf, "state")
            os.makedirs(state, mode=0o700)
            waiting = os.path.join(state, "unsaved-history.tsv")
            with open(waiting, "w") as f:
                f.write(f"# sqlite {os.path.join(conf, 'history.db')}\n")
                line = "this line is not a record, number {}\n"
                for i in range(count):
                    f.write(line.format(i))
            os.chmod(waiting, 0o600)
            # A sanitizer build: no quarantine of freed memory, so the peak is the program's own.
            env = dict(os.environ, STATE_DIRECTORY=state, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0")
            done = subprocess.run(["/usr/bin/time", "-v", exe, "--config-dir", conf, "run", "--quiet"],
                                  capture_output=True, text=True, env=env)
        finally:
            server.terminate()
            server.wait()
        peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
        rejected = os.path.join(state, "unsaved-history.rejected.tsv")
        kept = sum(1 for _ in open(rejected)) if os.path.exists(rejected) else 0
        print(f"{count} unreadable waiting lines: exit {done.returncode}, peak memory "
              f"{int(peak.group(1)) // 1024 if peak else '?'} MB, lines in the rejected file {kept}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--readers", type=int, default=2000)
    ap.add_argument("--bad-lines", type=int, default=2000000)
    ap.add_argument("--only", default="kills,midnight,badlines")
    args = ap.parse_args()
    exe = os.path.join(os.path.abspath(args.build), "duelark")
    only = args.only.split(",")
    if "kills" in only:
        kill_loop(exe, args.kills, args.readers)
    if "midnight" in only:
        midnight(exe)
    if "badlines" in only:
        bad_lines(exe, args.bad_lines)


if __name__ == "__main__":
    sys.exit(main())
