#!/usr/bin/python3
"""Figures for the records that wait for the history database (unsaved-history.tsv), measured against the real
executable: never part of the test suite. Give a second executable (a build of an earlier version) with
--reference to print its figures beside.

1. Scenarios: a line that does not read, another configuration's waiting file, a file that cannot be emptied
   (append-only, three runs), a waiting file that is a link to another file and one that is a dangling link.
   For each: the waiting records stored (and distinct), lines set aside, copies stored twice, records still in
   the state files, and what happened to a link's target.
2. A waiting file of 400,000 records (loan details about 450 bytes each) and 12 readers: peak RSS of the run and
   the time from its start to the first mail.
3. A run of 500 readers while another program holds the history file's write lock the whole time.

usage: tools/waiting_history_figures.py DUELARK [--reference DUELARK] [--records 400000] [--readers 500]
                                        [--reference-readers 3] [--skip scenarios,memory,busy]
Run as root for the append-only scenario (chattr +a).
"""
import argparse
import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"


class Sink:
    def __init__(self, directory):
        self.directory = directory
        self.proc = subprocess.Popen([PY, os.path.join(ROOT, "tools", "mail_sink.py"), directory],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def mails(self):
        return sorted(f for f in os.listdir(self.directory) if f.endswith(".eml"))

    def first_mail_time(self):
        names = self.mails()
        return os.stat(os.path.join(self.directory, names[0])).st_mtime if names else None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def install(duelark, conf, port, readers=12, loans=None, history="history.db"):
    os.makedirs(conf, exist_ok=True)
    subprocess.run([PY, os.path.join(ROOT, "tools", "make_library_db.py"), os.path.join(conf, "library.db"),
                    "--loans", str(loans or readers * 2), "--readers", str(readers), "--seed", "7", "--mix", "due"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(ROOT, "MailContent.xml"), "rb") as src, open(os.path.join(conf, "MailContent.xml"),
                                                                         "wb") as dst:
        dst.write(src.read())
    values = [("Main", "SaveHistory", "True"), ("MailServer", "Host", "127.0.0.1"), ("MailServer", "Port", str(port)),
              ("MailServer", "Security", "none"), ("MailServer", "SenderMail", "lib@library.example.org"),
              ("MailServer", "Username", ""), ("MailServer", "Password", ""), ("MailServer", "AuthType", "satNone"),
              ("MailServer", "AdminEmail", "admin@library.example.org")]
    for kind in ("sybase", "mssql"):
        values += [(kind, "Driver", "sqlite"), (kind, "Database", ""), (kind, "UserID", ""), (kind, "Password", "")]
    values += [("sybase", "DataSource", "library.db"), ("mssql", "DataSource", history)]
    for section, key, value in values:
        subprocess.run([duelark, "--config-dir", conf, "config", "set", section, key, value], check=True)
    return os.path.join(conf, history)


def run(duelark, conf, state, timed=False):
    env = dict(os.environ, STATE_DIRECTORY=state)
    env.pop("DISPLAY", None)
    cmd = [duelark, "--config-dir", conf, "run", "--quiet"]
    if timed:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", os.path.join(state, "..", "rss.txt")] + cmd
    start = time.time()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return start, time.time() - start, proc


def header(history):
    return "# sqlite " + history + "\n"


def line(card, second=0, details="L"):
    return "2026-12-01 08:%02d:%02d\t读者\t%s\tw@example.org\t%s\n" % (second // 60 % 60, second % 60, card, details)


def stored(history, prefix="W"):
    """(records whose card starts with prefix, distinct ones)"""
    if not os.path.exists(history):
        return 0, 0
    con = sqlite3.connect(history)
    try:
        n, d = con.execute("select count(*), count(distinct CardNo) from tb_SendHistory where CardNo like ?",
                           (prefix + "%",)).fetchone()
    except sqlite3.OperationalError:
        n, d = 0, 0
    con.close()
    return n, d


def lines_in(path, prefix):
    if not os.path.exists(path) or os.path.islink(path):
        return 0
    with open(path, encoding="utf-8", errors="replace") as f:
        return sum(1 for l in f if l.startswith(prefix))


def kept_lines(state, needle):
    total = 0
    for name in os.listdir(state):
        path = os.path.join(state, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                total += sum(1 for l in f if needle in l)
    return total


def lines_with(path, needle):
    if not os.path.isfile(path):
        return 0
    with open(path, encoding="utf-8", errors="replace") as f:
        return sum(1 for l in f if needle in l)


def files_with(state, needle):
    found = 0
    for name in os.listdir(state):
        path = os.path.join(state, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                found += any(needle in l for l in f)
    return found


def refuse(history, card_prefix):
    con = sqlite3.connect(history)
    con.execute("create table if not exists tb_SendHistory (ID integer primary key, SendDate text not null, "
                "PName text, CardNo text, Email text, F200 text)")
    con.execute("create trigger if not exists refuse before insert on tb_SendHistory when new.CardNo like '%s%%' "
                "begin select raise(abort, 'refused'); end" % card_prefix)
    con.commit()
    con.close()


def scenarios(duelark, label):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        sink = Sink(os.path.join(tmp, "mail"))
        try:
            # 1. Three good records around one line without its five fields, two runs.
            conf, state = os.path.join(tmp, "s1"), os.path.join(tmp, "s1state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port)
            with open(os.path.join(state, "unsaved-history.tsv"), "w") as f:
                f.write(header(history) + line("W1", 1) + "2026-12-01 08:00:02\t读者\tX9\tw@example.org\n" +
                        line("W2", 3) + line("W3", 4))
            for _ in range(2):
                run(duelark, conf, state)
            n, d = stored(history)
            rows.append(("one bad line, 3 good, 2 runs", 3, n, d,
                         lines_with(os.path.join(state, "unsaved-history.rejected.tsv"), "X9"), n - d,
                         kept_lines(state, "\tW"), "bad line kept in %d file(s)" % files_with(state, "X9")))

            # 2. Two configurations share the state directory; B's records wait in a file of their own.
            state = os.path.join(tmp, "s2state")
            os.makedirs(state)
            ha = install(duelark, os.path.join(tmp, "s2a"), sink.port)
            hb = install(duelark, os.path.join(tmp, "s2b"), sink.port)
            with open(os.path.join(state, "unsaved-history.tsv"), "w") as f:
                f.write(header(ha) + line("WA1", 1) + line("WA2", 2))
            key = hashlib.sha1(header(hb).rstrip("\n").encode()).hexdigest()[:8]
            with open(os.path.join(state, "unsaved-history-%s.tsv" % key), "w") as f:
                f.write(header(hb) + line("WB1", 1) + line("WB2", 2))
            run(duelark, os.path.join(tmp, "s2a"), state)
            run(duelark, os.path.join(tmp, "s2b"), state)
            na, da = stored(ha, "WA")
            nb, db = stored(hb, "WB")
            rows.append(("other database's file (A then B)", 4, na + nb, da + db, 0, na + nb - da - db,
                         kept_lines(state, "\tW"), ""))

            # 3. A waiting file that cannot be emptied (append-only), three runs.
            conf, state = os.path.join(tmp, "s3"), os.path.join(tmp, "s3state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port)
            waiting = os.path.join(state, "unsaved-history.tsv")
            with open(waiting, "w") as f:
                f.write(header(history) + line("W1", 1) + line("W2", 2) + line("W3", 3))
            if subprocess.run(["chattr", "+a", waiting], stderr=subprocess.DEVNULL).returncode == 0:
                for _ in range(3):
                    run(duelark, conf, state)
                subprocess.run(["chattr", "-a", waiting])
                n, d = stored(history)
                rows.append(("append-only file, 3 runs", 3, n, d, 0, n - d, kept_lines(state, "\tW"),
                             "the file cannot be emptied"))
            else:
                rows.append(("append-only file, 3 runs", 3, "-", "-", "-", "-", "-", "chattr +a not possible"))

            # 4a. The waiting file is a link to a file elsewhere (mode 0644).
            conf, state = os.path.join(tmp, "s4"), os.path.join(tmp, "s4state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port)
            target = os.path.join(tmp, "elsewhere.tsv")
            with open(target, "w") as f:
                f.write(header(history) + line("W1", 1) + line("W2", 2))
            os.chmod(target, 0o644)
            os.symlink(target, os.path.join(state, "unsaved-history.tsv"))
            run(duelark, conf, state)
            n, d = stored(history)
            rows.append(("link to another file", 0, n, d, 0, n - d, 0,
                         "target keeps %d of 2 records" % lines_in(target, "2026-")))

            # 4b. A dangling link while the database refuses the run's records.
            conf, state = os.path.join(tmp, "s5"), os.path.join(tmp, "s5state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port)
            refuse(history, "")
            target = os.path.join(tmp, "created-by-link.tsv")
            os.symlink(target, os.path.join(state, "unsaved-history.tsv"))
            _, _, proc = run(duelark, conf, state)
            created = os.path.exists(target)
            rows.append(("dangling link, records refused", 0, 0, 0, 0, 0, 0,
                         "target %s%s" % ("created, mode %o, %d records" % (os.stat(target).st_mode & 0o777,
                                                                            lines_in(target, "20"))
                                          if created else "not created",
                                          "; the run names the link" if "符号链接" in proc.stderr else "")))
        finally:
            sink.stop()
    print("%s: waiting records per scenario" % label)
    print("  %-36s %7s %7s %8s %9s %10s %7s  %s" % ("scenario", "waiting", "stored", "distinct", "set aside",
                                                    "duplicated", "in file", "notes"))
    for r in rows:
        print("  %-36s %7s %7s %8s %9s %10s %7s  %s" % r)


def memory(duelark, label, records):
    with tempfile.TemporaryDirectory() as tmp:
        sink = Sink(os.path.join(tmp, "mail"))
        try:
            conf, state = os.path.join(tmp, "conf"), os.path.join(tmp, "state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port)
            details = ("<span style=\"color:red;font-weight:bold;\">《数据结构（C语言版）》</span> &nbsp;&nbsp;借书时间"
                       "2026-11-01，最迟还书时间<span style=\"color:red;font-weight:bold;\">2026-12-01</span>；"
                       "<br />\\r\\n") * 2
            with open(os.path.join(state, "unsaved-history.tsv"), "w") as f:
                f.write(header(history))
                for i in range(records):
                    f.write(line("W%07d" % i, i % 3600, details))
            size = os.path.getsize(os.path.join(state, "unsaved-history.tsv"))
            start, total, proc = run(duelark, conf, state, timed=True)
            first = sink.first_mail_time()
            with open(os.path.join(tmp, "rss.txt")) as f:
                rss = int(f.read().split()[-1]) / 1024
            n, d = stored(history)
            print("%s: %d waiting records (%.0f MB file): peak RSS %.1f MB, first mail after %.1f s, run %.1f s, "
                  "moved in %d (distinct %d), exit %d" % (label, records, size / 1e6, rss,
                                                          (first - start) if first else float("nan"), total, n, d,
                                                          proc.returncode))
        finally:
            sink.stop()


def busy(duelark, label, readers):
    with tempfile.TemporaryDirectory() as tmp:
        sink = Sink(os.path.join(tmp, "mail"))
        try:
            conf, state = os.path.join(tmp, "conf"), os.path.join(tmp, "state")
            os.makedirs(state)
            history = install(duelark, conf, sink.port, readers=readers)
            con = sqlite3.connect(history)
            con.execute("pragma journal_mode=wal")
            con.execute("create table if not exists tb_SendHistory (ID integer primary key, SendDate text not null, "
                        "PName text, CardNo text, Email text, F200 text)")
            # As the runs of either version leave it, so that opening it needs no write.
            con.execute("create index if not exists IX_tb_SendHistory_SendDate on tb_SendHistory (SendDate)")
            con.execute("create index if not exists IX_tb_SendHistory_SendDate_CardNo on tb_SendHistory "
                        "(SendDate, CardNo)")
            con.commit()
            con.close()
            holder = subprocess.Popen([PY, "-c", "import sqlite3,sys\n"
                                                 "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                                 "c.execute('begin exclusive')\n"
                                                 "print('locked',flush=True)\n"
                                                 "sys.stdin.read()\n", history],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holder.stdout.readline()
            _, total, proc = run(duelark, conf, state)
            holder.stdin.close()
            holder.wait()
            mailed = len(sink.mails()) - 1
            waiting = lines_in(os.path.join(state, "unsaved-history.tsv"), "20")
            print("%s: history file locked throughout, %d readers mailed: run %.1f s (%.2f s per reader), "
                  "%d records waiting, exit %d" % (label, mailed, total, total / max(mailed, 1), waiting,
                                                   proc.returncode))
        finally:
            sink.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("duelark")
    ap.add_argument("--reference")
    ap.add_argument("--records", type=int, default=400000)
    ap.add_argument("--readers", type=int, default=500)
    ap.add_argument("--reference-readers", type=int, default=3,
                    help="readers of the reference's locked-history run (about 31 s each before)")
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    builds = [("after", os.path.abspath(args.duelark), args.readers)]
    if args.reference:
        builds.insert(0, ("before", os.path.abspath(args.reference), args.reference_readers))
    for label, exe, readers in builds:
        if "scenarios" not in skip:
            scenarios(exe, label)
        if "memory" not in skip:
            memory(exe, label, args.records)
        if "busy" not in skip:
            busy(exe, label, readers)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
