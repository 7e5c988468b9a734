"""A TDS test server for the database tests: TDS 5.0 (Sybase ASE) and TDS 7.4 (SQL Server), as FreeTDS's ODBC
driver and other TDS clients speak them, running the SQL it is sent against an SQLite file.

    python3 tds_server.py --port PORT --tds 5.0|7.4 (--db FILE | --rows FILE.json) --log FILE
                          [--charset cp936|utf8|iso_1] [--collation NAME] [--database NAME] [--user U --password P]
                          [--delay-login S] [--delay-query S]
    python3 tds_server.py --serve        one process, many servers: see "Serving several" below

The database
- --db FILE: an SQLite file, served as the database named after the file without its extension (history.db is
  "history"; --database NAME overrides). Every batch and RPC statement runs against it, translated from the T-SQL
  that the program sends: isnull, datediff(day, ...), getdate(), select top N, N'...' literals, double-quoted
  strings under SET QUOTED_IDENTIFIER OFF, @P1/? parameters, begin/commit/rollback and the TDS 7.2 transaction
  requests. What cannot be translated or run is an error token, never a silent empty result.
- Column types come from the file's declared types: varchar(n), char(n), nvarchar(n|max), text, datetime, int.
  (SQLite takes "max" only in a quoted type name: F200 "nvarchar(max)".)
  They go on the wire as a real server declares them: character widths in bytes of the server's character set
  (TDS 5.0: the --charset; TDS 7.4: the database's collation), char values padded with blanks, datetime as
  datetime. A BLOB in a character column goes out as its bytes, unconverted (the GBK user-defined area that a
  library's cp936 holds but cannot name). A column that no table declares (an expression) is typed from its values.
- Inserts are checked as the server's column types do: a datetime column takes only a value that reads as one
  (241 / ASE 249), a character column only what fits its width (8152) and only what its code page holds
  (anything else is stored as "?", as SQL Server converts).
- --rows FILE.json: shorthand that builds FILE.db beside it: C_Patron, C_Loan and B_Brief holding the loans of the
  JSON list ([PName, CardNo, Email, F200, DateLoan, DateDue] each, dates "YYYY-MM-DD HH:MM:SS", null as NULL),
  and an empty tb_SendHistory as sql/tb_SendHistory.sql declares it.

The server
- Prints "ready" on stdout once it listens on 127.0.0.1:PORT.
- --collation (TDS 7.4): Chinese_PRC_CI_AS (cp936), SQL_Latin1_General_CP1_CI_AS (cp1252),
  Latin1_General_100_CI_AS_SC_UTF8 (UTF-8). Default: from --charset (cp936: Chinese_PRC_CI_AS, utf8: the UTF-8 one).
- Errors as the servers give them, with their severity and state: login failed (4002 / 18456), a database that
  does not exist (use: 911; TDS 7.4 login: 4060 then 18456), unknown table (208), unknown column (207), bad
  syntax (102 / 156), unknown function (195), conversion (241 / 249), truncation (8152), unknown procedure (2812).
- --delay-login S: the login is answered S seconds late; --delay-query S: every statement that reads or writes a
  table is answered S seconds late (before its first row). A cancel (attention) is acknowledged as soon as it
  arrives (DONE with the attention flag), also during a delay. --hang-query: those statements are never answered,
  and neither is a cancel (a server that has stopped working with the connection still open).
- Every SQL text received (batch, RPC statement) is appended to the log as one JSON string per line.

Serving several
- --serve: reads commands on stdin, one JSON object a line, and answers each with one line:
  {"start": [ARGS...]} starts one more server with those command-line arguments (--port 0 picks a free port)
  and answers "ready PORT" (or "error TEXT"); {"stop": PORT} stops it and answers "stopped". So a test program
  starts Python once, however many servers its tests use.

Python standard library only.
"""

import argparse
import datetime
import json
import os
import re
import shlex
import socket
import socketserver
import sqlite3
import struct
import sys
import threading
import time

# Packet types
PKT_QUERY = 0x01
PKT_LOGIN50 = 0x02
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_TRANSACTION = 0x0E
PKT_NORMAL50 = 0x0F
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

# Tokens
TOK_RETURNSTATUS = 0x79
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_CAPABILITY = 0xE2
TOK_ENVCHANGE = 0xE3
TOK_EED = 0xE5
TOK_ROWFMT = 0xEE
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF
TOK_LANGUAGE = 0x21
TOK_DYNAMIC = 0xE7
TOK_DBRPC = 0xE6

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20

EPOCH = datetime.datetime(1900, 1, 1)
SERVER_NAME = "TDSTEST"

# Collations (TDS 7.4): the five bytes the server sends, and the code page of non-Unicode values.
# LCID in bits 0-19, flags from bit 20 (ignore case 0x1, accent 0x2, kana 0x4, width 0x8, UTF-8 0x40), version
# in bits 28-31, then the SQL sort id.
COLLATIONS = {
    "chinese_prc_ci_as": (struct.pack("<I", 0x0804 | (0x0D << 20)) + b"\x00", "gbk"),
    "sql_latin1_general_cp1_ci_as": (struct.pack("<I", 0x0409 | (0x0D << 20)) + b"\x34", "cp1252"),
    "latin1_general_100_ci_as_sc_utf8": (struct.pack("<I", 0x0409 | (0x4D << 20) | (2 << 28)) + b"\x00", "utf-8"),
}


class SqlError(Exception):
    def __init__(self, number, message, severity=16, state=1):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state


def parse_datetime(text):
    if text is None:
        return None
    if isinstance(text, datetime.datetime):
        return text
    if isinstance(text, bytes):
        return None
    text = str(text).strip()
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f",
                "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%d", "%Y%m%d %H:%M:%S"):
        try:
            return datetime.datetime.strptime(text, fmt)
        except ValueError:
            pass
    return None


def datetime_text(value):
    """How a datetime is kept in the SQLite file: sorts and compares as the server compares datetimes."""
    # datetime keeps 1/300 s: round as the server does
    ticks = round(value.microsecond / 1e6 * 300)
    value = value.replace(microsecond=0) + datetime.timedelta(seconds=ticks / 300)
    text = value.strftime("%Y-%m-%d %H:%M:%S")
    if value.microsecond:
        text += ".%03d" % (value.microsecond // 1000)
    return text


def encode_datetime(value):
    delta = value - EPOCH
    days = delta.days
    ticks = round((delta.seconds + delta.microseconds / 1e6) * 300)
    return struct.pack("<iI", days, ticks)


def ucs2(text):
    return text.encode("utf-16-le", errors="surrogatepass")


def b_varchar7(text):
    data = ucs2(text)
    return bytes([len(data) // 2]) + data


def us_varchar7(text):
    data = ucs2(text)
    return struct.pack("<H", len(data) // 2) + data


# ---------------------------------------------------------------------------------------------------------------
# Declared column types

class ColumnType:
    """kind: char (server code page), nchar (UTF-16), datetime, int, float; width in characters of the declaration
    (None: max/text); fixed: char(n)/nchar(n), padded with blanks."""

    def __init__(self, kind, width=None, fixed=False):
        self.kind = kind
        self.width = width
        self.fixed = fixed

    def __repr__(self):
        return "ColumnType(%s, %s, %s)" % (self.kind, self.width, self.fixed)


DECL_RE = re.compile(r"^\s*(n?)(var)?char\s*(?:\(\s*(\d+|max)\s*\))?\s*$", re.IGNORECASE)


def column_type(decl):
    decl = (decl or "").strip()
    low = decl.lower()
    m = DECL_RE.match(decl)
    if m:
        width = None if (m.group(3) or "1").lower() == "max" else int(m.group(3) or "1")
        return ColumnType("nchar" if m.group(1) else "char", width, fixed=not m.group(2))
    if low in ("text",):
        return ColumnType("char", None)
    if low in ("ntext",):
        return ColumnType("nchar", None)
    if low.startswith("datetime") or low in ("date", "smalldatetime"):
        return ColumnType("datetime")
    if low in ("int", "integer", "bigint", "smallint", "tinyint", "bit"):
        return ColumnType("int")
    if low in ("float", "real", "double", "money") or low.startswith("numeric") or low.startswith("decimal"):
        return ColumnType("float")
    return None


# ---------------------------------------------------------------------------------------------------------------
# T-SQL to SQLite

class Untranslatable(Exception):
    pass


SQL_TOKEN_RE = re.compile(r"""
    (?P<space>\s+) |
    (?P<comment>--[^\n]*|/\*.*?\*/) |
    (?P<nstr>[Nn]'(?:[^']|'')*') |
    (?P<str>'(?:[^']|'')*') |
    (?P<dstr>"(?:[^"]|"")*") |
    (?P<bracket>\[[^\]]*\]) |
    (?P<var>@@?\w+) |
    (?P<qmark>\?) |
    (?P<num>\d+(?:\.\d+)?) |
    (?P<word>[^\W\d]\w*) |
    (?P<op><=|>=|<>|!=|!<|!>|\|\||[-+*/%=<>(),.;&|^~])
    """, re.VERBOSE | re.DOTALL)

KEYWORDS = {"select", "from", "where", "and", "or", "not", "insert", "into", "values", "update", "delete", "set",
            "order", "by", "group", "having", "join", "on", "as", "is", "null", "like", "between", "in", "exists",
            "union", "top", "distinct", "case", "when", "then", "else", "end", "begin", "commit", "rollback",
            "create", "drop", "table", "use", "declare", "exec", "execute", "desc", "asc", "left", "right",
            "inner", "outer"}


def sql_tokens(text):
    tokens = []
    pos = 0
    while pos < len(text):
        m = SQL_TOKEN_RE.match(text, pos)
        if not m:
            raise SqlError(102, "Incorrect syntax near '%s'." % text[pos:pos + 10].split()[0], 15)
        pos = m.end()
        tokens.append((m.lastgroup, m.group(m.lastgroup)))
    return tokens


def sql_string(value):
    return "'" + value.replace("'", "''") + "'"


class Translator:
    """One statement, token by token. quoted_identifier: whether "..." names an identifier (else a string)."""

    def __init__(self, text, quoted_identifier):
        self.tokens = [t for t in sql_tokens(text) if t[0] not in ("space", "comment")]
        self.quoted_identifier = quoted_identifier
        self.params = []  # ("name", key) per "?" of the output, in order
        self.positional = 0

    def run(self):
        out, pos = self.translate(0, len(self.tokens))
        limit = getattr(self, "limit", None)
        text = " ".join(out)
        if limit is not None:
            text = text.rstrip("; ") + " limit %d" % limit
        return text

    def matching(self, start):
        depth = 0
        for i in range(start, len(self.tokens)):
            if self.tokens[i] == ("op", "("):
                depth += 1
            elif self.tokens[i] == ("op", ")"):
                depth -= 1
                if depth == 0:
                    return i
        raise SqlError(102, "Incorrect syntax near '('.", 15)

    def args(self, open_at):
        close = self.matching(open_at)
        parts, start, depth = [], open_at + 1, 0
        for i in range(open_at + 1, close):
            tok = self.tokens[i]
            if tok == ("op", "("):
                depth += 1
            elif tok == ("op", ")"):
                depth -= 1
            elif tok == ("op", ",") and depth == 0:
                parts.append((start, i))
                start = i + 1
        parts.append((start, close))
        return parts, close

    def translate(self, start, end):
        out = []
        i = start
        while i < end:
            kind, value = self.tokens[i]
            low = value.lower()
            nxt = self.tokens[i + 1] if i + 1 < end else (None, None)
            if kind == "nstr":
                out.append(value[1:])
            elif kind == "str":
                out.append(value)
            elif kind == "dstr":
                inner = value[1:-1].replace('""', '"')
                out.append(('"%s"' % inner.replace('"', '""')) if self.quoted_identifier else sql_string(inner))
            elif kind == "bracket":
                out.append('"%s"' % value[1:-1].replace('"', '""'))
            elif kind == "qmark":
                self.params.append(self.positional)
                self.positional += 1
                out.append("?")
            elif kind == "var":
                if value.startswith("@@"):
                    raise Untranslatable("global variable %s" % value)
                self.params.append(low)
                out.append("?")
            elif kind == "word" and nxt == ("op", "(") and low in ("isnull", "getdate", "datediff", "len",
                                                                     "convert", "dateadd", "charindex"):
                parts, close = self.args(i + 1)
                if low == "isnull":
                    out.append("ifnull(" + ", ".join(" ".join(self.translate(a, b)[0]) for a, b in parts) + ")")
                elif low == "getdate":
                    out.append("datetime('now', 'localtime')")
                elif low == "len":
                    out.append("length(rtrim(" + " ".join(self.translate(*parts[0])[0]) + "))")
                elif low == "datediff":
                    if len(parts) != 3:
                        raise SqlError(174, "The datediff function requires 3 argument(s).", 15)
                    unit = " ".join(v for _, v in self.tokens[parts[0][0]:parts[0][1]]).lower()
                    a = " ".join(self.translate(*parts[1])[0])
                    b = " ".join(self.translate(*parts[2])[0])
                    if unit in ("day", "dd", "d"):
                        out.append("(cast(julianday(date(%s)) as integer) - cast(julianday(date(%s)) as integer))"
                                   % (b, a))
                    else:
                        raise Untranslatable("datediff(%s, ...)" % unit)
                else:
                    raise Untranslatable("%s()" % low)
                i = close + 1
                continue
            elif kind == "word" and low == "top" and out and out[-1].lower() in ("select", "distinct"):
                if nxt[0] != "num":
                    raise Untranslatable("top without a number")
                self.limit = int(nxt[1])
                i += 2
                continue
            else:
                out.append(value)
            i += 1
        return out, i


# ---------------------------------------------------------------------------------------------------------------
# The database: an SQLite file and what its declared types mean on the wire

class Catalog:
    def __init__(self, path, name, codec):
        self.path = path
        self.name = name
        self.codec = codec  # the code page of char/varchar values
        self.lock = threading.Lock()
        con = sqlite3.connect(path)
        try:
            tables = [r[0] for r in con.execute("select name from sqlite_master where type = 'table'")]
            self.tables = {}
            self.columns = {}
            for table in tables:
                cols = {}
                for _, name, decl, _, _, _ in con.execute('pragma table_info("%s")' % table.replace('"', '""')):
                    ctype = column_type(decl)
                    cols[name.lower()] = (name, ctype)
                    self.columns.setdefault(name.lower(), ctype)
                self.tables[table.lower()] = (table, cols)
        finally:
            con.close()

    def connect(self):
        con = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False, timeout=30)
        return con


def sqlite_message_error(message, statement, tds):
    """A real server's error for SQLite's complaint about the translated statement."""
    m = re.match(r"no such table: (?:main\.)?(.*)", message)
    if m:
        if tds == "5.0":
            return SqlError(208, "%s not found. Specify owner.objectname or use sp_help to check whether the object "
                                 "exists (sp_help may produce lots of output)." % m.group(1), 16)
        return SqlError(208, "Invalid object name '%s'." % m.group(1), 16)
    m = re.match(r"no such column: (.*)", message)
    if m:
        return SqlError(207, "Invalid column name '%s'." % m.group(1).split(".")[-1], 16)
    m = re.match(r"no such function: (.*)", message)
    if m:
        return SqlError(195, "'%s' is not a recognized built-in function name." % m.group(1), 15)
    m = re.match(r'near "(.*)": syntax error', message)
    if m:
        near = m.group(1)
        if near.lower() in KEYWORDS:
            return SqlError(156, "Incorrect syntax near the keyword '%s'." % near, 15)
        return SqlError(102, "Incorrect syntax near '%s'." % near, 15)
    if "incomplete input" in message or "syntax error" in message:
        return SqlError(102, "Incorrect syntax near '%s'." % (statement.split() or [""])[-1], 15)
    if "ambiguous column name" in message:
        return SqlError(209, "Ambiguous column name '%s'." % message.split(":")[-1].strip(), 16)
    return SqlError(102, "Incorrect syntax (%s)." % message, 15)


class Session:
    """One client's connection to the database: its SQLite connection, transaction and session options."""

    def __init__(self, catalog, tds):
        self.catalog = catalog
        self.tds = tds
        self.con = catalog.connect()
        # ASE starts with quoted identifiers off; SQL Server (and its ODBC drivers) with them on.
        self.quoted_identifier = tds != "5.0"
        self.in_transaction = False

    def close(self):
        try:
            if self.in_transaction:
                self.con.execute("rollback")
        except sqlite3.Error:
            pass
        self.con.close()

    def begin(self):
        if not self.in_transaction:
            self.con.execute("begin")
            self.in_transaction = True

    def commit(self):
        if self.in_transaction:
            self.con.execute("commit")
            self.in_transaction = False

    def rollback(self):
        if self.in_transaction:
            self.con.execute("rollback")
            self.in_transaction = False

    def execute(self, text, params):
        """Runs one statement: returns ("rows", columns, rows) or ("count", n) or ("done", None)."""
        low = text.strip().lower()
        low = re.sub(r"\s+", " ", low).rstrip(";").strip()
        m = re.match(r"set quoted_identifier (on|off)$", low)
        if m:
            self.quoted_identifier = m.group(1) == "on"
            return ("done", None)
        if re.match(r"set (textsize|ansi_\w+|arithabort|concat_null_yields_null|numeric_roundabort|nocount|"
                    r"implicit_transactions|transaction isolation level|lock_timeout|datefirst|dateformat|"
                    r"language|chained|close on endtran|xact_abort|rowcount)\b", low):
            if low == "set implicit_transactions on":
                self.begin()
            return ("done", None)
        m = re.match(r"use (\[?)([^\]\s]+)\]?$", low)
        if m:
            name = text.strip().rstrip(";").split(None, 1)[1].strip().strip("[]")
            if name.lower() != self.catalog.name.lower():
                if self.tds == "5.0":
                    raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed "
                                        "- no entry found under that name. Make sure that name is entered properly."
                                   % name, 11)
                raise SqlError(911, "Database '%s' does not exist. Make sure that the name is entered correctly."
                               % name, 16)
            return ("done", None)
        if re.match(r"(begin tran|begin transaction)\b", low):
            self.begin()
            return ("done", None)
        if re.match(r"(if @@trancount > 0 )?commit( tran| transaction| work)?\b", low):
            self.commit()
            if low.endswith("begin transaction"):
                self.begin()
            return ("done", None)
        if re.match(r"(if @@trancount > 0 )?rollback( tran| transaction| work)?\b", low):
            self.rollback()
            return ("done", None)
        m = re.match(r"select (@@\w+)$", low)
        if m:
            values = {"@@trancount": (1 if self.in_transaction else 0), "@@spid": 1, "@@servername": SERVER_NAME,
                      "@@version": "TDS test server", "@@rowcount": 0}
            if m.group(1) not in values:
                raise SqlError(137, "Must declare the scalar variable \"%s\"." % m.group(1), 15)
            value = values[m.group(1)]
            ctype = ColumnType("int") if isinstance(value, int) else ColumnType("nchar" if self.tds != "5.0"
                                                                                else "char", 128)
            return ("rows", [("", ctype)], [[value]])
        if re.match(r"(exec|execute|sp_)\b", low):
            name = re.sub(r"^(exec|execute) ", "", low).split()[0]
            raise SqlError(2812, "Could not find stored procedure '%s'." % name, 16, 62)
        try:
            translator = Translator(text, self.quoted_identifier)
            sql = translator.run()
        except Untranslatable as e:
            raise SqlError(102, "Incorrect syntax: this test server cannot run %s." % e, 15)
        values = []
        for key in translator.params:
            if key not in params:
                if isinstance(key, str):
                    raise SqlError(137, "Must declare the scalar variable \"%s\"." % key, 15)
                raise SqlError(8178, "The parameterized query expects parameter %d, which was not supplied."
                               % (key + 1), 16)
            values.append(self.sqlite_value(params[key]))
        insert = re.match(r"\s*insert\s+(?:into\s+)?(\[?\w+\]?)", text, re.IGNORECASE)
        with_lock = self.catalog.lock if insert else None
        if with_lock:
            with_lock.acquire()
        try:
            self.con.execute("savepoint stmt")
            try:
                table_info = None
                before = None
                if insert:
                    table_info = self.catalog.tables.get(insert.group(1).strip("[]").lower())
                    if table_info is not None:
                        before = self.con.execute('select ifnull(max(rowid), 0) from "%s"' % table_info[0]) \
                            .fetchone()[0]
                cursor = self.con.execute(sql, values)
                if cursor.description is not None:
                    rows = [list(r) for r in cursor.fetchall()]
                    # An expression without an alias has no name on a real server (SQLite names it by its text).
                    names = [d[0] if re.fullmatch(r"[^\W\d]\w*", d[0] or "") else "" for d in cursor.description]
                    words = set(w.lower() for w in re.findall(r"\w+", sql))
                    tables = [t for key, t in self.catalog.tables.items() if key in words]
                    columns = [(name, self.result_type(name, i, rows, tables)) for i, name in enumerate(names)]
                    result = ("rows", columns, rows)
                else:
                    count = cursor.rowcount
                    if insert and table_info is not None and count > 0:
                        self.check_inserted(table_info, before)
                    result = ("count", max(count, 0)) if re.match(r"\s*(insert|update|delete)\b", low) \
                        else ("done", None)
                self.con.execute("release stmt")
                return result
            except SqlError:
                self.con.execute("rollback to stmt")
                self.con.execute("release stmt")
                raise
            except sqlite3.Error as e:
                self.con.execute("rollback to stmt")
                self.con.execute("release stmt")
                raise sqlite_message_error(str(e), sql, self.tds)
        finally:
            if with_lock:
                with_lock.release()

    @staticmethod
    def sqlite_value(value):
        if isinstance(value, datetime.datetime):
            return datetime_text(value)
        return value

    def result_type(self, name, index, rows, tables):
        """The declared type of a column of the tables the statement names; else typed from the values."""
        ctype = None
        for _, cols in tables:
            if name and name.lower() in cols:
                ctype = cols[name.lower()][1]
                break
        if ctype is not None:
            return ctype
        values = [r[index] for r in rows if r[index] is not None]
        if values and all(isinstance(v, int) for v in values):
            return ColumnType("int")
        if values and all(isinstance(v, (int, float)) for v in values):
            return ColumnType("float")
        longest = max([len(self.encoded(v, "char")) for v in values] + [1])
        return ColumnType("char" if self.tds == "5.0" else "nchar", longest)

    def encoded(self, value, kind):
        if isinstance(value, bytes):
            return value
        if kind == "nchar":
            return ucs2(str(value))
        return str(value).encode(self.catalog.codec, errors="replace")

    def check_inserted(self, table_info, before):
        """The inserted rows as the server's types take them: convert, or fail the statement."""
        table, cols = table_info
        names = list(cols.values())
        select = ", ".join('"%s"' % n for n, _ in names)
        rows = self.con.execute('select rowid, %s from "%s" where rowid > ?' % (select, table), (before,)).fetchall()
        for row in rows:
            changes = {}
            for (name, ctype), value in zip(names, row[1:]):
                if value is None or ctype is None:
                    continue
                if ctype.kind == "datetime":
                    dt = parse_datetime(value)
                    if dt is None:
                        if self.tds == "5.0":
                            raise SqlError(249, "Syntax error during explicit conversion of VARCHAR value '%s' "
                                                "to a DATETIME field." % value, 16)
                        raise SqlError(241, "Conversion failed when converting date and/or time from character "
                                            "string.", 16)
                    if datetime_text(dt) != value:
                        changes[name] = datetime_text(dt)
                elif ctype.kind in ("char", "nchar") and not isinstance(value, bytes):
                    text = str(value)
                    if ctype.kind == "char":
                        # What the column's code page cannot hold becomes "?", as the server converts.
                        text = text.encode(self.catalog.codec, errors="replace").decode(self.catalog.codec)
                        size = len(text.encode(self.catalog.codec))
                    else:
                        size = len(ucs2(text)) // 2
                    if ctype.width is not None and size > ctype.width:
                        raise SqlError(8152, "String or binary data would be truncated.", 16, 14)
                    if text != value:
                        changes[name] = text
            if changes:
                assignments = ", ".join('"%s" = ?' % n for n in changes)
                self.con.execute('update "%s" set %s where rowid = ?' % (table, assignments),
                                 list(changes.values()) + [row[0]])


def build_rows_database(rows_path, db_path):
    """The --rows shorthand: the library's three tables from a JSON list, and an empty history table."""
    with open(rows_path, encoding="utf-8") as f:
        rows = json.load(f)
    if os.path.exists(db_path):
        os.remove(db_path)
    con = sqlite3.connect(db_path)
    con.executescript("""
        create table C_Patron (ID int, PName varchar(50), CardNo varchar(50), Email varchar(100));
        create table C_Loan (ID int, CtrlNo int, DateLoan datetime, DateDue datetime, DateRetu datetime);
        create table B_Brief (CtrlNo int, F200 varchar(255));
        create table tb_SendHistory (ID integer primary key, SendDate datetime not null, PName nvarchar(200),
                                     CardNo nvarchar(100), Email nvarchar(1000), F200 "nvarchar(max)");
    """)
    patrons = {}
    for n, (name, card, email, title, loaned, due) in enumerate(rows, start=1):
        key = (name, card, email)
        if key not in patrons:
            patrons[key] = len(patrons) + 1
            con.execute("insert into C_Patron values (?, ?, ?, ?)", (patrons[key], name, card, email))
        con.execute("insert into B_Brief values (?, ?)", (n, title))
        con.execute("insert into C_Loan values (?, ?, ?, ?, null)", (patrons[key], n, loaned, due))
    con.commit()
    con.close()


# ---------------------------------------------------------------------------------------------------------------


class Connection(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.packet_size = 4096
        self.prepared = {}
        self.attention = False
        self.session = None
        self.transaction = 0

    def finish(self):
        if self.session is not None:
            self.session.close()

    # ----- packets

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_message(self):
        """One whole message: (packet type, payload)."""
        payload = b""
        while True:
            header = self.read_exact(8)
            ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
            payload += self.read_exact(length - 8)
            if status & 0x01:
                return ptype, payload

    def send_message(self, payload, ptype=PKT_REPLY):
        size = self.packet_size - 8
        out = []
        chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
        for n, chunk in enumerate(chunks):
            last = n == len(chunks) - 1
            out.append(struct.pack(">BBHHBB", ptype, 1 if last else 0, len(chunk) + 8, 0, (n + 1) % 256, 0))
            out.append(chunk)
        self.sock.sendall(b"".join(out))

    def log_sql(self, text):
        self.server.log(text)

    def wait_delay(self, seconds):
        """Sleeps; an attention (cancel) that the client sends meanwhile ends the wait at once."""
        end = time.monotonic() + seconds
        self.sock.settimeout(0.05)
        try:
            while time.monotonic() < end:
                if self.pending_attention():
                    return
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    raise ConnectionError("closed")
                self.buffer += chunk
        finally:
            self.sock.settimeout(None)
        self.pending_attention()

    def pending_attention(self):
        """True (and the attention taken off the input) when the client has sent one."""
        if len(self.buffer) >= 8 and self.buffer[0] == PKT_ATTENTION:
            length = struct.unpack(">H", self.buffer[2:4])[0]
            if len(self.buffer) >= length:
                self.buffer = self.buffer[length:]
                self.attention = True
        return self.attention

    # ----- the session

    def handle(self):
        try:
            ptype, payload = self.read_message()
            if self.server.tds == "7.4":
                if ptype == PKT_PRELOGIN:
                    self.send_message(self.prelogin_reply())
                    ptype, payload = self.read_message()
                if ptype != PKT_LOGIN7:
                    return
                if not self.login7(payload):
                    return
            else:
                if ptype != PKT_LOGIN50:
                    return
                if not self.login50(payload):
                    return
            while True:
                ptype, payload = self.read_message()
                if ptype == PKT_ATTENTION:
                    self.attention = False
                    self.send_message(self.done(DONE_ATTN, 0))
                    continue
                reply = self.request_message(ptype, payload)
                if self.attention:
                    # Cancelled while it ran: the statement's reply is dropped, the cancel acknowledged.
                    self.attention = False
                    self.send_message(self.done(DONE_ATTN, 0))
                    continue
                self.send_message(reply)
        except (ConnectionError, OSError):
            pass

    def request_message(self, ptype, payload):
        if self.server.tds == "7.4":
            if ptype == PKT_QUERY:
                text = self.skip_all_headers(payload).decode("utf-16-le", errors="surrogatepass")
                return self.run_batch(text, {})
            if ptype == PKT_RPC:
                return self.rpc7(self.skip_all_headers(payload))
            if ptype == PKT_TRANSACTION:
                return self.transaction7(self.skip_all_headers(payload))
            return self.error(102, "Unsupported request.", 15) + self.done(DONE_ERROR, 0)
        return self.request50(payload)

    @staticmethod
    def skip_all_headers(payload):
        total = struct.unpack("<I", payload[:4])[0]
        if total < 4 or total > len(payload):
            return payload
        return payload[total:]

    # ----- running statements

    def run_batch(self, text, params, rpc=False):
        self.log_sql(text)
        end_token = TOK_DONEINPROC if rpc else TOK_DONE
        if self.server.hang_query and re.search(r"\b(from|into|update)\b", text, re.IGNORECASE):
            # A server that has stopped answering: not even a cancel gets a reply.
            while self.sock.recv(65536):
                pass
            raise ConnectionError("closed")
        if self.server.delay_query > 0 and re.search(r"\b(from|into|update)\b", text, re.IGNORECASE):
            self.wait_delay(self.server.delay_query)
            if self.attention:
                return b""
        try:
            result = self.session.execute(text, params)
            if result[0] == "rows":
                return self.result(result[1], result[2], rpc)
        except SqlError as e:
            self.failed = True
            return (self.error(e.number, e.message, e.severity, e.state) +
                    self.done(DONE_ERROR | self.inxact(), 0, end_token))
        if result[0] == "count":
            return self.done(DONE_COUNT | self.inxact(), result[1], end_token)
        return self.done(DONE_FINAL | self.inxact(), 0, end_token)

    def inxact(self):
        return DONE_INXACT if self.session is not None and self.session.in_transaction else 0

    # ----- encoding results (shared by both versions)

    def result(self, columns, rows, rpc):
        meta = self.encode_meta(columns)
        body = self.encode_rows(columns, rows)
        return meta + body + self.done(DONE_COUNT | self.inxact(), len(rows), TOK_DONEINPROC if rpc else TOK_DONE)

    def char_bytes(self, value, ctype):
        """A character value in the bytes the server holds it in, checked against the declared width."""
        if isinstance(value, bytes):
            data = value
        elif ctype.kind == "nchar":
            data = ucs2(str(value))
        else:
            data = str(value).encode(self.session.catalog.codec, errors="replace")
        unit = 2 if ctype.kind == "nchar" else 1
        if ctype.width is not None:
            if len(data) > ctype.width * unit:
                raise SqlError(8152, "The test database holds a value longer than its column's declared width "
                                     "(%d bytes): %r" % (ctype.width * unit, str(value)[:40]), 16)
            if ctype.fixed:
                data += (" " * (ctype.width - len(data) // unit)).encode("utf-16-le" if unit == 2 else "ascii")
        return data

    # ----- TDS 7.4

    def prelogin_reply(self):
        options = [(0x00, struct.pack(">IH", 0x0F000000, 0)),  # version
                   (0x01, b"\x02"),                             # encryption: not supported
                   (0x02, b"\x00"),                             # instance: ok
                   (0x03, b""),                                 # thread id
                   (0x04, b"\x00")]                             # MARS off
        offset = len(options) * 5 + 1
        head, data = b"", b""
        for token, value in options:
            head += struct.pack(">BHH", token, offset + len(data), len(value))
            data += value
        return head + b"\xff" + data

    def login7(self, payload):
        fields = struct.unpack("<IIIIIIBBBBiI", payload[:36])
        self.packet_size = max(512, min(fields[2], 32767)) if fields[2] else 4096

        def text_at(index):
            off, length = struct.unpack("<HH", payload[36 + 4 * index:40 + 4 * index])
            return payload[off:off + 2 * length]

        user = text_at(1).decode("utf-16-le")
        raw = text_at(2)
        password = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in raw).decode("utf-16-le")
        database = text_at(8).decode("utf-16-le")
        self.server.log_event({"login": user, "tds": "7.4", "database": database})
        if self.server.delay_login > 0:
            self.wait_delay(self.server.delay_login)
        if user != self.server.user or password != self.server.password:
            msg = "Login failed for user '%s'." % user
            self.send_message(self.error(18456, msg, 14, state=1) + self.done(DONE_ERROR, 0))
            return False
        catalog = self.server.catalog
        if database and database.lower() != catalog.name.lower():
            self.send_message(
                self.error(4060, "Cannot open database \"%s\" requested by the login. The login failed." % database,
                           11, state=1) +
                self.error(18456, "Login failed for user '%s'." % user, 14, state=1) + self.done(DONE_ERROR, 0))
            return False
        self.session = Session(catalog, "7.4")
        out = b""
        out += self.envchange7(1, catalog.name, "master")
        out += self.info(5701, "Changed database context to '%s'." % catalog.name)
        out += self.envchange7_bytes(7, self.server.collation, b"")
        out += self.envchange7(2, "us_english", "")
        out += self.info(5703, "Changed language setting to us_english.")
        prog = "Microsoft SQL Server"
        ack = struct.pack("<B", 1) + struct.pack(">I", 0x74000004) + b_varchar7(prog) + bytes([15, 0, 0x10, 0])
        out += bytes([TOK_LOGINACK]) + struct.pack("<H", len(ack)) + ack
        out += self.envchange7(4, str(self.packet_size), "4096")
        out += self.done(DONE_FINAL, 0)
        self.send_message(out)
        return True

    def transaction7(self, payload):
        """TDS 7.2 transaction manager requests: begin, commit and rollback (optionally beginning a new one)."""
        request = struct.unpack("<H", payload[:2])[0]
        pos = 2
        out = b""

        def begin():
            self.session.begin()
            self.transaction += 1
            return self.envchange7_bytes(8, struct.pack("<Q", self.transaction), b"")

        def ended(kind):
            return self.envchange7_bytes(kind, b"", struct.pack("<Q", self.transaction))

        try:
            if request == 5:  # TM_BEGIN_XACT
                out += begin()
            elif request in (7, 8):  # TM_COMMIT_XACT, TM_ROLLBACK_XACT
                name_len = payload[pos]
                pos += 1 + 2 * name_len
                flags = payload[pos] if pos < len(payload) else 0
                self.log_sql("commit" if request == 7 else "rollback")
                if request == 7:
                    self.session.commit()
                    out += ended(9)
                else:
                    self.session.rollback()
                    out += ended(10)
                if flags & 0x01:
                    out += begin()
            else:
                return self.error(102, "Unsupported transaction request %d." % request, 15) + self.done(DONE_ERROR, 0)
        except sqlite3.Error as e:
            return self.error(3902, str(e), 16) + self.done(DONE_ERROR, 0)
        return out + self.done(DONE_FINAL | self.inxact(), 0)

    def envchange7(self, kind, new, old):
        body = bytes([kind]) + b_varchar7(new) + b_varchar7(old)
        return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body

    def envchange7_bytes(self, kind, new, old):
        body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
        return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body

    def error(self, number, message, severity, state=1, token=TOK_ERROR):
        if self.server.tds == "5.0":
            return self.eed50(number, message, severity, state)
        body = (struct.pack("<iBB", number, state, severity) + us_varchar7(message) + b_varchar7(SERVER_NAME) +
                b_varchar7("") + struct.pack("<i", 1))
        return bytes([token]) + struct.pack("<H", len(body)) + body

    def info(self, number, message):
        if self.server.tds == "5.0":
            return self.eed50(number, message, 10, 1)
        return self.error(number, message, 0, token=TOK_INFO)

    def done(self, status, count, token=TOK_DONE):
        if token == TOK_DONEINPROC:
            status |= DONE_MORE
        if self.server.tds == "5.0":
            if token == TOK_DONEINPROC:
                token = TOK_DONE
            return bytes([token]) + struct.pack("<HHi", status, 0, count)
        return bytes([token]) + struct.pack("<HHQ", status, 0xC1 if status & DONE_COUNT else 0, count)

    def encode_meta(self, columns):
        if self.server.tds == "5.0":
            return self.rowfmt50(columns)
        out = bytes([TOK_COLMETADATA]) + struct.pack("<H", len(columns))
        for name, ctype in columns:
            out += struct.pack("<IH", 0, 0x0009 if ctype.kind in ("char", "nchar") else 0x0001)
            if ctype.kind == "char":
                if ctype.width is None or ctype.width > 8000:
                    out += bytes([0xA7]) + struct.pack("<H", 0xFFFF) + self.server.collation
                else:
                    out += bytes([0xAF if ctype.fixed else 0xA7]) + struct.pack("<H", ctype.width) + \
                        self.server.collation
            elif ctype.kind == "nchar":
                if ctype.width is None or ctype.width > 4000:
                    out += bytes([0xE7]) + struct.pack("<H", 0xFFFF) + self.server.collation
                else:
                    out += bytes([0xEF if ctype.fixed else 0xE7]) + struct.pack("<H", 2 * ctype.width) + \
                        self.server.collation
            elif ctype.kind == "datetime":
                out += bytes([0x6F, 8])
            elif ctype.kind == "float":
                out += bytes([0x6D, 8])
            else:
                out += bytes([0x26, 4])
            out += b_varchar7(name)
        return out

    def encode_rows(self, columns, rows):
        if self.server.tds == "5.0":
            return self.rows50(columns, rows)
        parts = []
        for row in rows:
            parts.append(b"\xd1")
            for (_, ctype), value in zip(columns, row):
                parts.append(self.value7(ctype, value))
        return b"".join(parts)

    def value7(self, ctype, value):
        if ctype.kind in ("char", "nchar"):
            plp = ctype.width is None or ctype.width > (8000 if ctype.kind == "char" else 4000)
            if value is None:
                return b"\xff" * 8 if plp else b"\xff\xff"
            data = self.char_bytes(value, ctype)
            if plp:
                return (struct.pack("<QI", len(data), len(data)) + data + b"\0\0\0\0") if data else \
                    struct.pack("<QI", 0, 0)
            return struct.pack("<H", len(data)) + data
        if ctype.kind == "datetime":
            dt = parse_datetime(value)
            return b"\x00" if dt is None else b"\x08" + encode_datetime(dt)
        if ctype.kind == "float":
            return b"\x00" if value is None else b"\x08" + struct.pack("<d", float(value))
        return b"\x00" if value is None else b"\x04" + struct.pack("<i", int(value))

    def rpc7(self, payload):
        pos = 0
        name_len = struct.unpack("<H", payload[pos:pos + 2])[0]
        pos += 2
        if name_len == 0xFFFF:
            proc = struct.unpack("<H", payload[pos:pos + 2])[0]
            pos += 2
        else:
            proc = payload[pos:pos + 2 * name_len].decode("utf-16-le").lower()
            pos += 2 * name_len
        pos += 2  # option flags
        params = []
        while pos < len(payload):
            if payload[pos] in (0x80, 0xFF, 0xFE):  # batch separator
                break
            nlen = payload[pos]
            pname = payload[pos + 1:pos + 1 + 2 * nlen].decode("utf-16-le")
            pos += 1 + 2 * nlen
            pos += 1  # status flags
            value, pos = read_typed_value7(payload, pos)
            params.append((pname, value))
        names = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
                 5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
                 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                 14: "sp_prepexecrpc", 15: "sp_unprepare"}
        proc = names.get(proc, proc)
        self.failed = False
        if proc == "sp_executesql":
            sql = params[0][1]
            return self.run_rpc_statement(sql, self.bind(params[1] if len(params) > 1 else None, params[2:]))
        if proc in ("sp_prepexec", "sp_prepare"):
            handle = len(self.prepared) + 1
            defs, sql = params[1][1], params[2][1]
            self.prepared[handle] = (defs, sql)
            out = b""
            if proc == "sp_prepexec":
                out = self.run_rpc_statement(sql, self.bind(params[1], params[3:]), tail=False)
            return (out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.return_value(params[0][0], handle) +
                    self.done(DONE_ERROR if self.failed else DONE_FINAL, 0, TOK_DONEPROC))
        if proc == "sp_execute":
            if params[0][1] not in self.prepared:
                return self.rpc_error(8179, "Could not find prepared statement with handle %s." % params[0][1])
            defs, sql = self.prepared[params[0][1]]
            return self.run_rpc_statement(sql, self.bind(("", defs), params[1:]))
        if proc == "sp_unprepare":
            self.prepared.pop(params[0][1] if params else None, None)
            return bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(DONE_FINAL, 0, TOK_DONEPROC)
        if proc in ("sp_cursoropen", "sp_cursorprepexec", "sp_cursorprepare", "sp_cursorexecute",
                    "sp_cursorfetch", "sp_cursor", "sp_cursoroption", "sp_cursorclose"):
            # Server cursors are not kept here: a client that opens one is told so, never answered as if it had run.
            self.log_sql("exec %s" % proc)
            return self.rpc_error(16999, "This test server does not support server cursors (%s)." % proc)
        self.log_sql("exec %s" % proc)
        return self.rpc_error(2812, "Could not find stored procedure '%s'." % proc, state=62)

    def rpc_error(self, number, message, state=1):
        return (self.error(number, message, 16, state) + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", -6) +
                self.done(DONE_ERROR, 0, TOK_DONEPROC))

    @staticmethod
    def bind(definitions, values):
        params = {}
        names = re.findall(r"@\w+", definitions[1]) if definitions and definitions[1] else []
        for i, (pname, value) in enumerate(values):
            name = pname or (names[i] if i < len(names) else "@P%d" % (i + 1))
            params[name.lower()] = value
            params[i] = value
        return params

    def run_rpc_statement(self, sql, params, tail=True):
        self.failed = False
        out = self.run_batch(sql, params, rpc=True)
        if not tail:
            return out
        return out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(
            (DONE_ERROR if self.failed else DONE_FINAL) | self.inxact(), 0, TOK_DONEPROC)

    def return_value(self, name, handle):
        body = (struct.pack("<H", 0) + b_varchar7(name) + b"\x01" + struct.pack("<IH", 0, 0) + bytes([0x26, 4]) +
                b"\x04" + struct.pack("<i", handle))
        return bytes([TOK_RETURNVALUE]) + body

    # ----- TDS 5.0

    def login50(self, payload):
        def field(offset, size):
            length = payload[offset + size]
            return payload[offset:offset + min(length, size)]

        user = field(31, 30).decode("latin-1")
        password = field(62, 30).decode("latin-1")
        self.packet_size = 512
        self.server.log_event({"login": user, "tds": "5.0"})
        if self.server.delay_login > 0:
            self.wait_delay(self.server.delay_login)
        if user != self.server.user or password != self.server.password:
            out = self.eed50(4002, "Login failed.", 14, 1)
            out += self.loginack50(6)
            out += self.done(DONE_ERROR, 0)
            self.send_message(out)
            return False
        # The login's default database: the library's.
        self.session = Session(self.server.catalog, "5.0")
        out = b""
        out += self.envchange50(1, self.server.catalog.name, "master")
        out += self.eed50(5701, "Changed database context to '%s'." % self.server.catalog.name, 10, 1)
        out += self.envchange50(2, "us_english", "")
        out += self.envchange50(3, self.server.charset_name, "")
        out += self.loginack50(5)
        out += self.done(DONE_FINAL, 0)
        self.send_message(out)
        return True

    def loginack50(self, status):
        prog = b"sql server"
        body = bytes([status]) + bytes([5, 0, 0, 0]) + bytes([len(prog)]) + prog + bytes([15, 7, 0, 0])
        return bytes([TOK_LOGINACK]) + struct.pack("<H", len(body)) + body

    def envchange50(self, kind, new, old):
        n, o = new.encode("latin-1"), old.encode("latin-1")
        body = bytes([kind, len(n)]) + n + bytes([len(o)]) + o
        return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body

    def eed50(self, number, message, severity, state):
        msg = message.encode(self.server.char_codec, errors="replace")
        srv = SERVER_NAME.encode()
        sqlstate = b"ZZZZZ"
        body = (struct.pack("<iBB", number, state, severity) + bytes([len(sqlstate)]) + sqlstate + b"\x00" +
                struct.pack("<H", 0) + struct.pack("<H", len(msg)) + msg + bytes([len(srv)]) + srv + b"\x00" +
                struct.pack("<H", 1))
        return bytes([TOK_EED]) + struct.pack("<H", len(body)) + body

    def request50(self, payload):
        pos = 0
        out = b""
        while pos < len(payload):
            token = payload[pos]
            if token == TOK_LANGUAGE:
                length = struct.unpack("<I", payload[pos + 1:pos + 5])[0]
                text = payload[pos + 6:pos + 5 + length].decode(self.server.char_codec, errors="replace")
                pos += 5 + length
                out += self.run_batch(text, {})
            elif token == TOK_CAPABILITY or token == 0xA6 or token == 0x71:  # capability, option cmd, logout
                if token == 0x71:
                    return self.done(DONE_FINAL, 0)
                length = struct.unpack("<H", payload[pos + 1:pos + 3])[0]
                pos += 3 + length
                out += self.done(DONE_FINAL, 0)
            else:
                self.log_sql("unsupported TDS 5.0 token 0x%02x" % token)
                out += self.eed50(102, "Unsupported request.", 15, 1) + self.done(DONE_ERROR, 0)
                break
        return out or self.done(DONE_FINAL, 0)

    def rowfmt50(self, columns):
        body = struct.pack("<H", len(columns))
        for name, ctype in columns:
            n = name.encode(self.server.char_codec, errors="replace")
            body += bytes([len(n)]) + n + b"\x20"  # status: nullable
            body += struct.pack("<i", 0)
            if ctype.kind in ("char", "nchar"):
                width = ctype.width if ctype.width is not None else 255
                if width > 255:
                    raise SqlError(102, "This test server sends TDS 5.0 character columns of at most 255 bytes.", 16)
                body += bytes([0x2F if ctype.fixed else 0x27, width])
            elif ctype.kind == "datetime":
                body += bytes([0x6F, 8])
            elif ctype.kind == "float":
                body += bytes([0x6D, 8])
            else:
                body += bytes([0x26, 4])
            body += b"\x00"  # locale
        return bytes([TOK_ROWFMT]) + struct.pack("<H", len(body)) + body

    def rows50(self, columns, rows):
        parts = []
        for row in rows:
            parts.append(b"\xd1")
            for (_, ctype), value in zip(columns, row):
                if ctype.kind in ("char", "nchar"):
                    if value is None:
                        parts.append(b"\x00")
                    else:
                        # ASE sends an empty string as one blank: a zero length means NULL
                        data = self.char_bytes(value, ColumnType("char", ctype.width, ctype.fixed)) or b" "
                        parts.append(bytes([len(data)]) + data)
                elif ctype.kind == "datetime":
                    dt = parse_datetime(value)
                    parts.append(b"\x00" if dt is None else b"\x08" + encode_datetime(dt))
                elif ctype.kind == "float":
                    parts.append(b"\x00" if value is None else b"\x08" + struct.pack("<d", float(value)))
                else:
                    parts.append(b"\x00" if value is None else b"\x04" + struct.pack("<i", int(value)))
        return b"".join(parts)


def collation_codec(collation):
    info = struct.unpack("<I", collation[:4])[0]
    if info & (1 << 26):
        return "utf-8"
    if info & 0xFFFFF in (0x0804, 0x1004):
        return "gbk"
    return "cp1252"


def read_typed_value7(data, pos):
    """A TYPE_INFO and its value from an RPC parameter; returns (python value, new position)."""
    t = data[pos]
    pos += 1
    fixed = {0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3D: 8, 0x3B: 4, 0x3E: 8, 0x3A: 4, 0x7A: 4, 0x3C: 8,
             0x1F: 0}
    if t in fixed:
        size = fixed[t]
        raw = data[pos:pos + size]
        pos += size
        if t in (0x30, 0x32, 0x34, 0x38, 0x7F):
            return int.from_bytes(raw, "little", signed=t != 0x30), pos
        if t == 0x3D:
            days, ticks = struct.unpack("<iI", raw)
            return EPOCH + datetime.timedelta(days=days, seconds=ticks / 300), pos
        return None, pos
    if t in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24):
        pos += 1  # max length
        size = data[pos]
        pos += 1
        raw = data[pos:pos + size]
        pos += size
        if size == 0:
            return None, pos
        if t in (0x26, 0x68):
            return int.from_bytes(raw, "little", signed=True), pos
        if t == 0x6F and size == 8:
            days, ticks = struct.unpack("<iI", raw)
            return EPOCH + datetime.timedelta(days=days, seconds=ticks / 300), pos
        if t == 0x6D:
            return struct.unpack("<d" if size == 8 else "<f", raw)[0], pos
        return None, pos
    if t in (0x6A, 0x6C):
        pos += 3  # max length, precision, scale
        size = data[pos]
        raw = data[pos + 1:pos + 1 + size]
        pos += 1 + size
        return (None if size == 0 else int.from_bytes(raw[1:], "little") * (1 if raw[0] else -1)), pos
    if t == 0x28:  # date
        size = data[pos]
        raw = data[pos + 1:pos + 1 + size]
        pos += 1 + size
        return (None if size == 0 else datetime.datetime(1, 1, 1) +
                datetime.timedelta(days=int.from_bytes(raw, "little"))), pos
    if t in (0x29, 0x2A, 0x2B):
        pos += 1  # scale
        size = data[pos]
        raw = data[pos + 1:pos + 1 + size]
        pos += 1 + size
        if size == 0:
            return None, pos
        if t == 0x2A:
            tlen = size - 3
            ticks = int.from_bytes(raw[:tlen], "little")
            days = int.from_bytes(raw[tlen:], "little")
            scale_div = 10 ** (tlen * 2 + (1 if tlen == 5 else 0))  # approximate
            return datetime.datetime(1, 1, 1) + datetime.timedelta(days=days, seconds=ticks / scale_div), pos
        return None, pos
    if t in (0xA7, 0xAF, 0xE7, 0xEF, 0xA5, 0xAD):
        maxlen = struct.unpack("<H", data[pos:pos + 2])[0]
        pos += 2
        wide = t in (0xE7, 0xEF)
        codec = None
        if t in (0xA7, 0xAF, 0xE7, 0xEF):
            codec = collation_codec(data[pos:pos + 5])
            pos += 5
        if maxlen == 0xFFFF:
            total = struct.unpack("<Q", data[pos:pos + 8])[0]
            pos += 8
            if total == 0xFFFFFFFFFFFFFFFF:
                return None, pos
            raw = b""
            while True:
                chunk = struct.unpack("<I", data[pos:pos + 4])[0]
                pos += 4
                if chunk == 0:
                    break
                raw += data[pos:pos + chunk]
                pos += chunk
        else:
            size = struct.unpack("<H", data[pos:pos + 2])[0]
            pos += 2
            if size == 0xFFFF:
                return None, pos
            raw = data[pos:pos + size]
            pos += size
        if wide:
            return raw.decode("utf-16-le"), pos
        if t in (0xA7, 0xAF):
            return raw.decode(codec, errors="replace"), pos
        return raw, pos
    if t in (0x23, 0x63, 0x22):  # text, ntext, image
        pos += 4  # max length
        if t != 0x22:
            pos += 5
        size = struct.unpack("<i", data[pos:pos + 4])[0]
        pos += 4
        if size < 0:
            return None, pos
        raw = data[pos:pos + size]
        pos += size
        return (raw.decode("utf-16-le") if t == 0x63 else raw.decode("cp936", errors="replace")), pos
    raise ValueError("parameter type 0x%02x" % t)




class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        self.tds = args.tds
        self.user = args.user
        self.password = args.password
        self.delay_login = args.delay_login
        self.delay_query = args.delay_query
        self.hang_query = args.hang_query
        self.log_lock = threading.Lock()
        if args.charset == "cp936":
            self.char_codec = "gbk"
            self.charset_name = "cp936"
        elif args.charset == "iso_1":
            self.char_codec = "latin-1"
            self.charset_name = "iso_1"
        else:
            self.char_codec = "utf-8"
            self.charset_name = "utf8"
        collation = (args.collation or ("Chinese_PRC_CI_AS" if args.charset == "cp936"
                                        else "Latin1_General_100_CI_AS_SC_UTF8")).lower()
        if collation not in COLLATIONS:
            raise ValueError("unknown collation %s" % args.collation)
        self.collation, collation_page = COLLATIONS[collation]
        if args.rows:
            db_path = os.path.splitext(args.rows)[0] + ".db"
            build_rows_database(args.rows, db_path)
        else:
            db_path = args.db
            if not os.path.isfile(db_path):
                raise ValueError("no such database file %s" % db_path)
        name = args.database or os.path.splitext(os.path.basename(db_path))[0]
        self.catalog = Catalog(db_path, name, self.char_codec if args.tds == "5.0" else collation_page)
        self.log_file = open(args.log, "a", encoding="utf-8")
        super().__init__(("127.0.0.1", args.port), Connection)

    def log(self, text):
        with self.log_lock:
            self.log_file.write(json.dumps(text, ensure_ascii=False) + "\n")
            self.log_file.flush()

    def log_event(self, event):
        pass

    def server_close(self):
        super().server_close()
        self.log_file.close()


def argument_parser():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int)
    p.add_argument("--tds", choices=["5.0", "7.4"])
    p.add_argument("--charset", choices=["cp936", "utf8", "iso_1"], default="cp936")
    p.add_argument("--collation")
    p.add_argument("--user", default="sa")
    p.add_argument("--password", default="")
    p.add_argument("--rows")
    p.add_argument("--db")
    p.add_argument("--database")
    p.add_argument("--log", default=os.devnull)
    p.add_argument("--delay-login", type=float, default=0)
    p.add_argument("--delay-query", type=float, default=0)
    p.add_argument("--hang-query", action="store_true")
    p.add_argument("--serve", action="store_true")
    return p


def parse_server_args(p, argv):
    args = p.parse_args(argv)
    if args.tds is None or args.port is None or (args.rows is None) == (args.db is None):
        p.error("--port, --tds and one of --db/--rows are required")
    return args


def serve_commands():
    servers = {}
    parser = argument_parser()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            if "start" in command:
                args = parse_server_args(parser, command["start"])
                server = Server(args)
                port = server.server_address[1]
                servers[port] = server
                threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
                print("ready %d" % port, flush=True)
            elif "stop" in command:
                server = servers.pop(int(command["stop"]), None)
                if server is not None:
                    server.shutdown()
                    server.server_close()
                print("stopped", flush=True)
            else:
                print("error unknown command", flush=True)
        except (Exception, SystemExit) as e:
            print("error %s" % str(e).replace("\n", " "), flush=True)


def main():
    parser = argument_parser()
    if "--serve" in sys.argv[1:]:
        serve_commands()
        return
    args = parse_server_args(parser, sys.argv[1:])
    server = Server(args)
    print("ready", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
