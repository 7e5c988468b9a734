"""A small TDS server for the database tests: enough of TDS 5.0 (Sybase ASE) and TDS 7.4 (SQL Server) for
FreeTDS's ODBC driver to log in, run the due-loan query, store and search the send history, and get errors.

    python3 tds_server.py --port PORT --tds 5.0|7.4 --charset cp936|utf8 --user U --password P
                          --rows FILE.json --log FILE [--delay-login S] [--delay-query S]

- Prints "ready" on stdout once it listens on 127.0.0.1:PORT.
- A SELECT that reads C_Loan gets the rows of FILE.json in order: a JSON list of
  [PName, CardNo, Email, F200, DateLoan, DateDue], dates "YYYY-MM-DD HH:MM:SS" sent as datetime values, null as
  NULL; isnull(Email,"...") in the statement replaces a null Email with its literal.
- INSERT INTO tb_SendHistory is stored (row count 1); a SELECT on tb_SendHistory returns what was stored since
  the server started, filtered by its WHERE clause (and/or/not, between, like, =, <, >, <=, >=, <>).
- Every other statement gets DONE. Every SQL text received (batch, RPC statement) is appended to the log as one
  JSON string per line.
- A wrong user or password gets the server's "login failed" error.
- --charset cp936: character columns travel as GBK bytes and the login acknowledgement names cp936 (TDS 5.0:
  the charset environment change; TDS 7.4: the Chinese_PRC collation). nvarchar (7.4) travels as UTF-16.
- --delay-login S: the login is answered S seconds late; --delay-query S: every statement on C_Loan or
  tb_SendHistory is answered S seconds late (the driver's own statements are not). A cancel (attention) that arrives meanwhile is acknowledged afterwards.

Python standard library only.
"""

import argparse
import datetime
import json
import re
import socket
import socketserver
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
DONE_COUNT = 0x10
DONE_ATTN = 0x20

EPOCH = datetime.datetime(1900, 1, 1)
LOAN_COLUMNS = ["PName", "CardNo", "Email", "F200", "DateLoan", "DateDue"]
HISTORY_COLUMNS = ["SendDate", "PName", "CardNo", "Email", "F200"]
HISTORY_WIDTHS = {"SendDate": 8, "PName": 200, "CardNo": 100, "Email": 1000, "F200": 1 << 30}
SERVER_NAME = "TDSTEST"

# Column kinds
K_CHAR = "char"      # varchar in the server's character set
K_NCHAR = "nchar"    # nvarchar (TDS 7.4), UTF-16
K_DATETIME = "datetime"
K_INT = "int"


def parse_datetime(text):
    if text is None:
        return None
    if isinstance(text, datetime.datetime):
        return text
    text = str(text).strip()
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"):
        try:
            return datetime.datetime.strptime(text, fmt)
        except ValueError:
            pass
    return None


def encode_datetime(value):
    delta = value - EPOCH
    days = delta.days
    ticks = round((delta.seconds + delta.microseconds / 1e6) * 300)
    return struct.pack("<iI", days, ticks)


def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar7(text):
    return bytes([len(text)]) + ucs2(text)


def us_varchar7(text):
    return struct.pack("<H", len(text)) + ucs2(text)


# ---------------------------------------------------------------------------------------------------------------
# A small reader of the SQL the program sends: literals, parameters, WHERE clauses.

TOKEN_RE = re.compile(r"""\s*(?:
    (?P<nstr>[Nn]'(?:[^']|'')*') |
    (?P<str>'(?:[^']|'')*') |
    (?P<dstr>"(?:[^"]|"")*") |
    (?P<param>@\w+|\?) |
    (?P<num>-?\d+(?:\.\d+)?) |
    (?P<op><=|>=|<>|!=|=|<|>|\(|\)|,) |
    (?P<word>[A-Za-z_][\w.]*)
    )""", re.VERBOSE)


def tokenize(text):
    tokens = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m or m.end() == pos:
            break
        pos = m.end()
        kind = m.lastgroup
        value = m.group(kind)
        if kind == "nstr":
            tokens.append(("lit", value[2:-1].replace("''", "'")))
        elif kind == "str":
            tokens.append(("lit", value[1:-1].replace("''", "'")))
        elif kind == "dstr":
            tokens.append(("lit", value[1:-1].replace('""', '"')))
        elif kind == "param":
            tokens.append(("param", value))
        elif kind == "num":
            tokens.append(("lit", float(value) if "." in value else int(value)))
        elif kind == "op":
            tokens.append(("op", value))
        else:
            tokens.append(("word", value))
    return tokens


class Where:
    """Evaluates a WHERE clause over a record (dict of column name, lower-cased, to value)."""

    def __init__(self, tokens, params):
        self.tokens = tokens
        self.pos = 0
        self.params = params
        self.next_positional = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else (None, None)

    def take(self):
        tok = self.peek()
        self.pos += 1
        return tok

    def is_word(self, word):
        kind, value = self.peek()
        return kind == "word" and value.lower() == word

    def parse(self):
        return self.parse_or()

    def parse_or(self):
        left = self.parse_and()
        while self.is_word("or"):
            self.take()
            right = self.parse_and()
            left = (lambda a, b: lambda r: a(r) or b(r))(left, right)
        return left

    def parse_and(self):
        left = self.parse_not()
        while self.is_word("and"):
            self.take()
            right = self.parse_not()
            left = (lambda a, b: lambda r: a(r) and b(r))(left, right)
        return left

    def parse_not(self):
        if self.is_word("not"):
            self.take()
            inner = self.parse_not()
            return lambda r: not inner(r)
        return self.parse_predicate()

    def value(self):
        kind, value = self.take()
        if kind == "lit":
            return lambda r: value
        if kind == "param":
            if value == "?":
                key = self.next_positional
                self.next_positional += 1
            else:
                key = value.lower()
            params = self.params
            return lambda r: params.get(key)
        if kind == "word":
            if value.lower() == "null":
                return lambda r: None
            name = value.split(".")[-1].lower()
            return lambda r: r.get(name)
        raise ValueError("unexpected %r" % (value,))

    def parse_predicate(self):
        kind, value = self.peek()
        if kind == "op" and value == "(":
            self.take()
            inner = self.parse_or()
            self.take()  # ")"
            return inner
        left = self.value()
        if self.is_word("not"):
            self.take()
            negate = True
        else:
            negate = False
        kind, op = self.take()
        if kind == "word" and op.lower() == "between":
            low = self.value()
            self.take()  # and
            high = self.value()
            test = lambda r: compare(left(r), low(r)) >= 0 and compare(left(r), high(r)) <= 0  # noqa: E731
        elif kind == "word" and op.lower() == "like":
            pattern = self.value()
            test = lambda r: like(left(r), pattern(r))  # noqa: E731
        elif kind == "word" and op.lower() == "is":
            want_null = True
            if self.is_word("not"):
                self.take()
                want_null = False
            self.take()  # null
            test = lambda r: (left(r) is None) == want_null  # noqa: E731
        elif kind == "op":
            right = self.value()
            ops = {"=": lambda c: c == 0, "<>": lambda c: c != 0, "!=": lambda c: c != 0, "<": lambda c: c < 0,
                   ">": lambda c: c > 0, "<=": lambda c: c <= 0, ">=": lambda c: c >= 0}
            check = ops[op]
            test = lambda r: check(compare(left(r), right(r)))  # noqa: E731
        else:
            raise ValueError("unexpected %r" % (op,))
        return (lambda t: lambda r: not t(r))(test) if negate else test


def compare(a, b):
    if a is None or b is None:
        return 2  # never equal, never ordered: a comparison with NULL is not true
    if isinstance(a, datetime.datetime) or isinstance(b, datetime.datetime):
        a, b = parse_datetime(a), parse_datetime(b)
        if a is None or b is None:
            return 2
    elif isinstance(a, (int, float)) != isinstance(b, (int, float)):
        a, b = str(a), str(b)
    return (a > b) - (a < b)


def like(value, pattern):
    if value is None or pattern is None:
        return False
    regex = ""
    for c in str(pattern):
        regex += ".*" if c == "%" else "." if c == "_" else re.escape(c)
    return re.fullmatch(regex, str(value), re.IGNORECASE | re.DOTALL) is not None


def split_top_level(tokens, separator=","):
    parts, current, depth = [], [], 0
    for tok in tokens:
        if tok == ("op", "("):
            depth += 1
        elif tok == ("op", ")"):
            depth -= 1
        if depth == 0 and tok == ("op", separator):
            parts.append(current)
            current = []
        else:
            current.append(tok)
    parts.append(current)
    return parts


# ---------------------------------------------------------------------------------------------------------------


class Database:
    def __init__(self, rows):
        self.loans = rows
        self.history = []
        self.lock = threading.Lock()
        self.cache = {}

    def insert_history(self, sql, params):
        m = re.search(r"insert\s+into\s+tb_SendHistory\s*\(([^)]*)\)\s*values\s*\((.*)\)\s*$", sql,
                      re.IGNORECASE | re.DOTALL)
        if not m:
            raise SqlError(102, "Incorrect syntax near 'tb_SendHistory'.")
        columns = [c.strip().lower() for c in m.group(1).split(",")]
        parts = split_top_level(tokenize(m.group(2)))
        if len(parts) != len(columns):
            raise SqlError(110, "There are fewer columns in the INSERT statement than values specified in the "
                                "VALUES clause.")
        where = Where([], params)
        record = {}
        for column, part in zip(columns, parts):
            where.tokens, where.pos = part, 0
            record[column] = where.value()({})
        record["senddate"] = parse_datetime(record.get("senddate"))
        if record["senddate"] is None:
            raise SqlError(241, "Conversion failed when converting date and/or time from character string.")
        with self.lock:
            self.history.append(record)
        return 1

    def select_history(self, sql, params):
        m = re.search(r"select\s+(.*?)\s+from\s+tb_SendHistory\b(.*)$", sql, re.IGNORECASE | re.DOTALL)
        names = [n.strip().split(".")[-1] for n in m.group(1).split(",")]
        if names == ["*"]:
            names = HISTORY_COLUMNS
        rest = m.group(2)
        order = re.search(r"\border\s+by\s+(.*)$", rest, re.IGNORECASE | re.DOTALL)
        if order:
            rest = rest[:order.start()]
        wm = re.search(r"\bwhere\b(.*)$", rest, re.IGNORECASE | re.DOTALL)
        test = Where(tokenize(wm.group(1)), params).parse() if wm else (lambda r: True)
        with self.lock:
            records = [r for r in self.history if test(r)]
        if order:
            key = order.group(1).split()[0].split(".")[-1].lower()
            records.sort(key=lambda r: (r.get(key) is None, r.get(key) or ""),
                         reverse=bool(re.search(r"\bdesc\b", order.group(1), re.IGNORECASE)))
        columns = []
        for name in names:
            canonical = next((c for c in HISTORY_COLUMNS if c.lower() == name.lower()), name)
            kind = K_DATETIME if canonical == "SendDate" else K_NCHAR
            columns.append((canonical, kind))
        rows = [[r.get(c.lower()) for c, _ in columns] for r in records]
        # As sql/tb_SendHistory.sql declares them: nvarchar(200), (100), (1000), F200 nvarchar(max)
        widths = [HISTORY_WIDTHS.get(c, 4000) for c, _ in columns]
        return columns, rows, widths


class SqlError(Exception):
    def __init__(self, number, message):
        super().__init__(message)
        self.number = number
        self.message = message


# ---------------------------------------------------------------------------------------------------------------


class Connection(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.packet_size = 4096
        self.prepared = {}
        self.attention = False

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
        """Sleeps, noticing an attention (cancel) that the client sends meanwhile."""
        end = time.monotonic() + seconds
        self.sock.settimeout(0.05)
        try:
            while time.monotonic() < end:
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    raise ConnectionError("closed")
                self.buffer += chunk
                if len(self.buffer) >= 8 and self.buffer[0] == PKT_ATTENTION:
                    self.attention = True
        finally:
            self.sock.settimeout(None)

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
                if ptype == PKT_ATTENTION or self.attention:
                    self.attention = False
                    self.buffer = b""
                    self.send_message(self.done(DONE_ATTN, 0))
                    continue
                self.request_message(ptype, payload)
        except (ConnectionError, OSError):
            pass

    def request_message(self, ptype, payload):
        if self.server.tds == "7.4":
            if ptype == PKT_QUERY:
                text = self.skip_all_headers(payload).decode("utf-16-le")
                self.send_message(self.run_batch(text, {}))
            elif ptype == PKT_RPC:
                self.send_message(self.rpc7(self.skip_all_headers(payload)))
            else:
                self.send_message(self.done(DONE_FINAL, 0))
        else:
            self.send_message(self.request50(payload))

    @staticmethod
    def skip_all_headers(payload):
        total = struct.unpack("<I", payload[:4])[0]
        if total < 4 or total > len(payload):
            return payload
        return payload[total:]

    # ----- running statements

    def run_batch(self, text, params, rpc=False):
        self.log_sql(text)
        low = text.lower()
        if re.search(r"\b(c_loan|tb_sendhistory)\b", low) and self.server.delay_query > 0:
            self.wait_delay(self.server.delay_query)
            if self.attention:
                return b""  # answered by the loop with DONE_ATTN
        try:
            if re.search(r"\bfrom\s+c_loan\b", low):
                columns, rows = self.loan_result(text)
                return self.result(columns, rows, rpc)
            if re.match(r"\s*insert\s+into\s+tb_sendhistory\b", low):
                count = self.server.db.insert_history(text, params)
                return self.count_done(count, rpc)
            if re.match(r"\s*select\b", low) and re.search(r"\bfrom\s+tb_sendhistory\b", low):
                columns, rows, widths = self.server.db.select_history(text, params)
                return self.result(columns, rows, rpc, widths)
            if re.match(r"\s*select\s+1\s*$", low):
                return self.result([("", K_INT)], [[1]], rpc)
        except SqlError as e:
            self.failed = True
            return self.error(e.number, e.message, 16) + self.done(DONE_ERROR, 0, TOK_DONEINPROC if rpc else TOK_DONE)
        except Exception as e:  # a statement this server does not understand
            self.failed = True
            return (self.error(102, "Incorrect syntax (%s)." % e, 15) +
                    self.done(DONE_ERROR, 0, TOK_DONEINPROC if rpc else TOK_DONE))
        return self.done(DONE_FINAL, 0, TOK_DONEINPROC if rpc else TOK_DONE)

    def loan_result(self, text):
        m = re.search(r"isnull\s*\(\s*Email\s*,\s*(\"(?:[^\"]|\"\")*\"|'(?:[^']|'')*')\s*\)", text, re.IGNORECASE)
        null_email = m.group(1)[1:-1] if m else None
        columns = [("PName", K_CHAR), ("CardNo", K_CHAR), ("Email", K_CHAR), ("F200", K_CHAR),
                   ("DateLoan", K_DATETIME), ("DateDue", K_DATETIME)]
        key = ("loans", null_email)
        return columns, (key, null_email)

    # ----- encoding results (shared by both versions)

    def result(self, columns, rows, rpc, widths=None):
        if isinstance(rows, tuple):  # the loans, encoded once per server
            key, null_email = rows
            with self.server.db.lock:
                body = self.server.db.cache.get(key)
            if body is None:
                loans = [[r[0], r[1], r[2] if r[2] is not None else null_email, r[3],
                          parse_datetime(r[4]), parse_datetime(r[5])] for r in self.server.db.loans]
                body = self.encode_rows(columns, loans, self.server.db.loans_widths)
                with self.server.db.lock:
                    self.server.db.cache[key] = body
            count = len(self.server.db.loans)
            meta = self.encode_meta(columns, self.server.db.loans_widths)
        else:
            count = len(rows)
            if widths is None:
                widths = [max([len(v) for v in (r[i] for r in rows) if isinstance(v, str)] + [1])
                          for i in range(len(columns))]
            meta = self.encode_meta(columns, widths)
            body = self.encode_rows(columns, rows, widths)
        done = self.done(DONE_COUNT, count, TOK_DONEINPROC if rpc else TOK_DONE)
        return meta + body + done

    def char_bytes(self, text):
        return text.encode(self.server.char_codec, errors="replace")

    def count_done(self, count, rpc):
        return self.done(DONE_COUNT, count, TOK_DONEINPROC if rpc else TOK_DONE)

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
        database = text_at(8).decode("utf-16-le") or "master"
        self.server.log_event({"login": user, "tds": "7.4", "database": database})
        if self.server.delay_login > 0:
            self.wait_delay(self.server.delay_login)
        if user != self.server.user or password != self.server.password:
            msg = "Login failed for user '%s'." % user
            self.send_message(self.error(18456, msg, 14, state=1) + self.done(DONE_ERROR, 0))
            return False
        out = b""
        out += self.envchange7(1, database, "master")
        out += self.envchange7_bytes(7, self.server.collation, b"")
        out += self.envchange7(2, "us_english", "")
        out += self.info(5701, "Changed database context to '%s'." % database)
        prog = "Microsoft SQL Server"
        ack = struct.pack("<B", 1) + struct.pack(">I", 0x74000004) + b_varchar7(prog) + bytes([15, 0, 0x10, 0])
        out += bytes([TOK_LOGINACK]) + struct.pack("<H", len(ack)) + ack
        out += self.envchange7(4, str(self.packet_size), "4096")
        out += self.done(DONE_FINAL, 0)
        self.send_message(out)
        return True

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

    def encode_meta(self, columns, widths):
        if self.server.tds == "5.0":
            return self.rowfmt50(columns, widths)
        out = bytes([TOK_COLMETADATA]) + struct.pack("<H", len(columns))
        for (name, kind), width in zip(columns, widths):
            out += struct.pack("<IH", 0, 0x0009 if kind != K_INT else 0x0008)  # nullable, updatable unknown
            if kind == K_CHAR and self.server.char_codec != "utf-16-le":
                out += bytes([0xA7]) + struct.pack("<H", 8000) + self.server.collation
            elif kind in (K_CHAR, K_NCHAR):
                out += bytes([0xE7]) + struct.pack("<H", 0xFFFF if width > 4000 else 2 * width) + self.server.collation
            elif kind == K_DATETIME:
                out += bytes([0x6F, 8])
            else:
                out += bytes([0x26, 4])
            out += b_varchar7(name)
        return out

    def encode_rows(self, columns, rows, widths):
        if self.server.tds == "5.0":
            return self.rows50(columns, rows)
        parts = []
        kinds = [kind for _, kind in columns]
        narrow = self.server.char_codec != "utf-16-le"
        for row in rows:
            parts.append(b"\xd1")
            for kind, value, width in zip(kinds, row, widths):
                if kind == K_CHAR and narrow:
                    if value is None:
                        parts.append(b"\xff\xff")
                    else:
                        data = self.char_bytes(str(value))[:8000]
                        parts.append(struct.pack("<H", len(data)) + data)
                elif kind in (K_CHAR, K_NCHAR) and width <= 4000:
                    if value is None:
                        parts.append(b"\xff\xff")
                    else:
                        data = ucs2(str(value))[:2 * width]
                        parts.append(struct.pack("<H", len(data)) + data)
                elif kind in (K_CHAR, K_NCHAR):
                    if value is None:
                        parts.append(b"\xff" * 8)
                    else:
                        data = ucs2(str(value))
                        parts.append(struct.pack("<QI", len(data), len(data)) + data + b"\0\0\0\0"
                                     if data else struct.pack("<QI", 0, 0))
                elif kind == K_DATETIME:
                    dt = parse_datetime(value)
                    parts.append(b"\x00" if dt is None else b"\x08" + encode_datetime(dt))
                else:
                    parts.append(b"\x00" if value is None else b"\x04" + struct.pack("<i", int(value)))
        return b"".join(parts)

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
        names = {2: "sp_cursoropen", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                 15: "sp_unprepare"}
        proc = names.get(proc, proc)
        if proc == "sp_executesql":
            sql = params[0][1]
            return self.run_rpc_statement(sql, self.bind(params[1] if len(params) > 1 else None, params[2:]))
        if proc in ("sp_prepexec", "sp_prepare"):
            handle = len(self.prepared) + 1
            defs, sql = params[1][1], params[2][1]
            self.prepared[handle] = (defs, sql)
            out = b""
            self.failed = False
            if proc == "sp_prepexec":
                out = self.run_rpc_statement(sql, self.bind(params[1], params[3:]), tail=False)
            return (out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.return_value(params[0][0], handle) +
                    self.done(DONE_ERROR if self.failed else DONE_FINAL, 0, TOK_DONEPROC))
        if proc == "sp_execute":
            defs, sql = self.prepared.get(params[0][1], ("", ""))
            return self.run_rpc_statement(sql, self.bind(("", defs), params[1:]))
        if proc == "sp_cursoropen" and len(params) > 1 and isinstance(params[1][1], str):
            # Only statements without rows come this way (the driver's own SET): run, no cursor.
            self.log_sql(params[1][1])
            return bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(DONE_FINAL, 0, TOK_DONEPROC)
        if proc == "sp_unprepare":
            self.prepared.pop(params[0][1] if params else None, None)
        self.log_sql("exec %s" % proc)
        return bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(DONE_FINAL, 0, TOK_DONEPROC)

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
            DONE_ERROR if self.failed else DONE_FINAL, 0, TOK_DONEPROC)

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
        out = b""
        out += self.envchange50(1, "master", "")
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

    def rowfmt50(self, columns, widths):
        body = struct.pack("<H", len(columns))
        for (name, kind), width in zip(columns, widths):
            n = name.encode()
            body += bytes([len(n)]) + n + b"\x20"  # status: nullable
            body += struct.pack("<i", 0)
            if kind in (K_CHAR, K_NCHAR):
                body += bytes([0x27, 255])
            elif kind == K_DATETIME:
                body += bytes([0x6F, 8])
            else:
                body += bytes([0x26, 4])
            body += b"\x00"  # locale
        return bytes([TOK_ROWFMT]) + struct.pack("<H", len(body)) + body

    def rows50(self, columns, rows):
        parts = []
        kinds = [kind for _, kind in columns]
        for row in rows:
            parts.append(b"\xd1")
            for kind, value in zip(kinds, row):
                if kind in (K_CHAR, K_NCHAR):
                    if value is None:
                        parts.append(b"\x00")
                    else:
                        data = self.char_bytes(str(value))[:255] or b" "
                        parts.append(bytes([len(data)]) + data)
                elif kind == K_DATETIME:
                    dt = parse_datetime(value)
                    parts.append(b"\x00" if dt is None else b"\x08" + encode_datetime(dt))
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

    def __init__(self, args, rows):
        super().__init__(("127.0.0.1", args.port), Connection)
        self.tds = args.tds
        self.user = args.user
        self.password = args.password
        self.delay_login = args.delay_login
        self.delay_query = args.delay_query
        self.db = Database(rows)
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="utf-8")
        if args.charset == "cp936":
            self.char_codec = "gbk"
            self.charset_name = "cp936"
            # Chinese_PRC_CI_AS: LCID 0x0804, case-insensitive, Windows collation
            self.collation = struct.pack("<I", 0x0804 | (0x01 << 20)) + b"\x00"
        else:
            # TDS 5.0: utf8; TDS 7.4: character columns go as nvarchar
            self.char_codec = "utf-8" if args.tds == "5.0" else "utf-16-le"
            self.charset_name = "utf8"
            # Latin1_General_100_CI_AS_SC_UTF8: varchar parameters arrive as UTF-8
            self.collation = struct.pack("<I", 0x0409 | (0x01 << 20) | (1 << 26)) + b"\x00"
        self.db.loans_widths = [255] * 6  # varchar(255) / nvarchar(255)

    def log(self, text):
        with self.log_lock:
            self.log_file.write(json.dumps(text, ensure_ascii=False) + "\n")
            self.log_file.flush()

    def log_event(self, event):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tds", choices=["5.0", "7.4"], required=True)
    p.add_argument("--charset", choices=["cp936", "utf8"], required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--rows", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--delay-login", type=float, default=0)
    p.add_argument("--delay-query", type=float, default=0)
    args = p.parse_args()
    with open(args.rows, encoding="utf-8") as f:
        rows = json.load(f)
    server = Server(args, rows)
    print("ready", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
