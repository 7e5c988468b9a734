#!/usr/bin/python3
"""Figures for the databases on the wire, through the real FreeTDS ODBC driver and the TDS test server.

1. The due-loan query: `duelark query > /dev/null` for 100,000 due loans of 20,000 readers served over TDS 5.0
   (cp936) by tests/tds/tds_server.py, against the same rows from a SQLite library file; alternating runs, medians.
2. The history search: `duelark history` over TDS 7.4 against a history of 20,000 records (all of them, and a
   keyword that finds one in ten), against the same records in a SQLite history file.

The test server is Python; its share of each figure is printed beside it (the rows' encoding is done once per
server and cached, so the timed runs measure the wire and the client).

  /usr/bin/python3 tools/bench_tds.py [BUILD_DIR] [--runs N]     (BUILD_DIR holds the duelark executable)
"""
import argparse
import datetime
import json
import os
import random
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "tds", "tds_server.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(tds, rows_file, log, user, password):
    port = free_port()
    p = subprocess.Popen([sys.executable, SERVER, "--port", str(port), "--tds", tds, "--charset", "cp936",
                          "--user", user, "--password", password, "--rows", rows_file, "--log", log,
                          "--database", "history"],
                         stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        raise SystemExit("the TDS server did not start")
    return p, port


def duelark_cmd(duelark, cfg, *args):
    return [duelark, "--config-dir", cfg] + list(args)


def set_key(duelark, cfg, *args):
    subprocess.run(duelark_cmd(duelark, cfg, "config", "set") + list(args), check=True)


def timed(cmd, server_pid=None):
    """Wall ms of the command (stdout discarded) and the CPU ms the server spent meanwhile."""
    def server_cpu():
        if not server_pid:
            return 0
        with open("/proc/%d/stat" % server_pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    cpu0 = server_cpu()
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    t1 = time.perf_counter()
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), r.stderr))
    return (t1 - t0) * 1000, server_cpu() - cpu0, r.stderr.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    duelark = os.path.join(args.build, "duelark")
    work = tempfile.mkdtemp(prefix="bench_tds.")

    # ---- the due-loan query
    db = os.path.join(work, "library.db")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_library_db.py"), db, "--loans", "100000",
                    "--readers", "20000", "--mix", "due", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
    con = sqlite3.connect(db)
    today = datetime.date.today()
    rows = [list(r) for r in con.execute(
        "select PName, CardNo, Email, F200, DateLoan, DateDue from C_Loan a, C_Patron b, B_Brief c "
        "where a.ID = b.ID and DateRetu is null and a.CtrlNo = c.CtrlNo and "
        "julianday(date(DateDue)) - julianday(?) between -3 and 3 order by CardNo, DateLoan",
        (today.isoformat(),))]
    con.close()
    rows_file = os.path.join(work, "rows.json")
    with open(rows_file, "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False)
    server, port = start_server("5.0", rows_file, os.path.join(work, "sql50.log"), "circ", "pw")
    tds_cfg, lite_cfg = os.path.join(work, "tds"), os.path.join(work, "lite")
    for cfg in (tds_cfg, lite_cfg):
        os.makedirs(cfg)
        for key, value in (("QueryType", "1"), ("PreDates", "3"), ("SufDates", "3")):
            set_key(duelark, cfg, "Main", key, value)
    for key, value in (("DataSource", "127.0.0.1:%d" % port), ("Database", ""), ("UserID", "circ"),
                       ("Password", "pw")):
        set_key(duelark, tds_cfg, "sybase", key, value)
    set_key(duelark, lite_cfg, "sybase", "Driver", "sqlite")
    for key, value in (("DataSource", db), ("Database", ""), ("UserID", ""), ("Password", "")):
        set_key(duelark, lite_cfg, "sybase", key, value)

    timed(duelark_cmd(duelark, tds_cfg, "query"), server.pid)  # the server encodes the rows once
    tds_ms, lite_ms, server_ms = [], [], []
    for _ in range(args.runs):
        ms, cpu, counts = timed(duelark_cmd(duelark, tds_cfg, "query"), server.pid)
        tds_ms.append(ms)
        server_ms.append(cpu)
        ms, _, lite_counts = timed(duelark_cmd(duelark, lite_cfg, "query"))
        lite_ms.append(ms)
    server.kill()
    print("due-loan query, %d loans, median of %d runs, alternating:" % (len(rows), args.runs))
    print("  SQLite library file                    : %7.0f ms   (%s)" % (statistics.median(lite_ms), lite_counts))
    print("  TDS 5.0 test server, FreeTDS ODBC, cp936: %7.0f ms   (%s)" % (statistics.median(tds_ms), counts))
    print("    of which the Python server's CPU     : %7.0f ms" % statistics.median(server_ms))
    print("  ratio                                  : %7.2f" % (statistics.median(tds_ms) / statistics.median(lite_ms)))

    # ---- the history search
    rnd = random.Random(7)
    hist_rows_file = os.path.join(work, "none.json")
    with open(hist_rows_file, "w") as f:
        f.write("[]")
    server, port = start_server("7.4", hist_rows_file, os.path.join(work, "sql74.log"), "hist", "pw")
    hist_db = os.path.join(work, "history.db")
    hcon = sqlite3.connect(hist_db)
    hcon.execute("create table tb_SendHistory (ID integer primary key, SendDate text not null, PName text, "
                 "CardNo text, Email text, F200 text)")
    hcon.execute("create index IX_tb_SendHistory_SendDate on tb_SendHistory (SendDate)")
    inserts = []
    line = ('<span style="color:red;font-weight:bold;">《%s》</span> &nbsp;&nbsp;借书时间2026-01-0%d，最迟还书时间'
            '<span style="color:red;font-weight:bold;">2026-02-0%d</span>；<br />\r\n')
    for i in range(20000):
        stamp = "%s %02d:%02d:%02d" % (today.isoformat(), rnd.randrange(24), rnd.randrange(60), rnd.randrange(60))
        title = "红楼梦" if i % 10 == 0 else "数据结构"
        f200 = line % (title, 1 + i % 9, 1 + i % 9) + line % ("算法导论", 2, 3)
        values = (stamp, "读者%d" % i, "C%06d" % i, "r%d@example.org" % i, f200)
        hcon.execute("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200) values(?,?,?,?,?)", values)
        inserts.append("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200) values(%s)"
                       % ",".join("'%s'" % v.replace("'", "''").replace("\r\n", " ") for v in values))
    hcon.commit()
    hcon.close()
    # Stored through the driver: one isql session of plain inserts.
    subprocess.run(["isql", "-b", "-k", "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;TDS_Version=7.4;UID=hist;"
                    "PWD=pw;ClientCharset=UTF-8;" % port], input="\n".join(inserts) + "\n", text=True,
                   stdout=subprocess.DEVNULL, check=True)
    tds_cfg, lite_cfg = os.path.join(work, "htds"), os.path.join(work, "hlite")
    for cfg in (tds_cfg, lite_cfg):
        os.makedirs(cfg)
    for key, value in (("DataSource", "127.0.0.1,%d" % port), ("Database", "history"), ("UserID", "hist"),
                       ("Password", "pw")):
        set_key(duelark, tds_cfg, "mssql", key, value)
    set_key(duelark, lite_cfg, "mssql", "Driver", "sqlite")
    for key, value in (("DataSource", hist_db), ("Database", ""), ("UserID", ""), ("Password", "")):
        set_key(duelark, lite_cfg, "mssql", key, value)
    day = today.isoformat()
    print("history search over 20,000 records of one day, median of %d runs, alternating:" % args.runs)
    for label, keyword in (("every record (empty keyword)", ""), ("keyword 红楼梦 (2,000 found)", "红楼梦")):
        tds_ms, lite_ms, server_ms = [], [], []
        for _ in range(args.runs):
            ms, cpu, _ = timed(duelark_cmd(duelark, tds_cfg, "history", day, day, keyword), server.pid)
            tds_ms.append(ms)
            server_ms.append(cpu)
            ms, _, _ = timed(duelark_cmd(duelark, lite_cfg, "history", day, day, keyword))
            lite_ms.append(ms)
        print("  %s:" % label)
        print("    SQLite history file                 : %7.0f ms" % statistics.median(lite_ms))
        print("    TDS 7.4 test server, FreeTDS ODBC   : %7.0f ms (the Python server's CPU %0.f ms)"
              % (statistics.median(tds_ms), statistics.median(server_ms)))
    server.kill()


if __name__ == "__main__":
    main()
