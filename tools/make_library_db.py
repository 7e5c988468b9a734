#!/usr/bin/python3
"""Writes a demo SULCMIS library database (C_Loan, C_Patron, B_Brief) as a SQLite file.

Dates are "yyyy-MM-dd hh:mm:ss" text relative to --today, so a fresh file always has loans due soon, due today,
overdue by days and by a year, and returned ones. The same --seed and --today give the same file.

  /usr/bin/python3 tools/make_library_db.py library.db --loans 100000 --readers 20000
  /usr/bin/python3 tools/make_library_db.py bench.db --loans 100000 --readers 20000 --mix due
"""
import argparse
import datetime
import os
import random
import sqlite3
import sys

SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史黎贺顾毛郝龚邵万钱覃武戴孔"
COMPOUND_SURNAMES = ["欧阳", "司马", "上官", "诸葛", "东方", "慕容"]
GIVEN = "伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂英华玉萍红娥玲兰凤洁梅琳素云莲真环雪荣爱妹香月莹媛瑞凡佳嘉琼勤珍贞莉桂娣叶璐娅琦晶妍茜秋珊莎锦黛青倩婷姣婉娴瑾颖露瑶怡婵雁蓓纨仪荷丹蓉眉君琴蕊薇菁梦岚苑婕馨瑗琰韵融园艺咏卿聪澜纯毓悦昭冰爽琬茗羽希宁欣飘育滢馥筠柔竹霭凝晓欢霄枫芸菲寒伊亚宜可姬舒影荔枝思丽堃喆"
# Real and plausible titles; some carry their statement of responsibility after "／".
TITLES = [
    "红楼梦／曹雪芹，高鹗著", "三国演义／罗贯中著", "水浒传／施耐庵著", "西游记／吴承恩著", "围城／钱锺书著",
    "平凡的世界／路遥著", "活着／余华著", "白鹿原／陈忠实著", "边城／沈从文著", "骆驼祥子／老舍著",
    "呐喊／鲁迅著", "子夜／茅盾著", "家／巴金著", "雷雨／曹禺著", "文化苦旅／余秋雨著",
    "数据结构（C语言版）／严蔚敏，吴伟民编著", "算法导论／（美）科尔曼等著；殷建平等译", "计算机网络／谢希仁编著",
    "深入理解计算机系统／（美）布莱恩特，奥哈拉伦著", "高等数学．上册／同济大学数学系编", "线性代数／同济大学数学系编",
    "概率论与数理统计／盛骤等编", "大学物理学／张三慧编著", "有机化学／邢其毅等编", "中国通史／吕思勉著",
    "万历十五年／黄仁宇著", "乡土中国／费孝通著", "人类简史：从动物到上帝／（以）尤瓦尔·赫拉利著；林俊宏译",
    "百年孤独／（哥伦比亚）加西亚·马尔克斯著；范晔译", "追风筝的人／（美）卡勒德·胡赛尼著；李继宏译",
    "The C++ Programming Language／Bjarne Stroustrup", "O'Reilly Learning Python／Mark Lutz",
    "钢铁是怎样炼成的, 第2版／（苏）奥斯特洛夫斯基著", "C++ <STL> & 泛型编程／侯捷著", "TCP/IP详解．卷1／W. Richard Stevens著",
    "Harry Potter and the Philosopher's Stone", "经济学原理, 微观经济学分册／曼昆著；梁小民译", "诗经", "论语译注／杨伯峻译注",
    "／", "／／", "甲编／乙编／丙编／丁编", "／佚名", "唐诗三百首／（清）蘅塘退士编", "史记／（汉）司马迁著",
    "时间简史／（英）霍金著；许明贤，吴忠超译", "三体／刘慈欣著", "长安的荔枝／马伯庸著", "𠮷野家的故事／佚名",
]
APOSTROPHE_NAMES = ["O'Brien", "D'Angelo", "欧'阳明"]
COMMA_NAMES = ["Zhang, San", "李, 四"]
DOMAIN = "example.org"


def fmt(dt):
    return dt.strftime("%Y-%m-%d %H:%M:%S")


def reader_name(rng, i):
    if i % 997 == 13:
        return rng.choice(APOSTROPHE_NAMES)
    if i % 991 == 17:
        return rng.choice(COMMA_NAMES)
    surname = rng.choice(COMPOUND_SURNAMES) if rng.random() < 0.02 else rng.choice(SURNAMES)
    return surname + "".join(rng.choice(GIVEN) for _ in range(rng.choice((1, 2, 2))))


def due_offset(rng, mix):
    """Days from today to the due date."""
    if mix == "due":
        return rng.randint(-3, 3)
    r = rng.random()
    if r < 0.10:
        return 0  # due today
    if r < 0.30:
        return rng.randint(1, 3)  # due soon
    if r < 0.50:
        return -rng.randint(1, 3)  # just overdue
    if r < 0.65:
        return -rng.randint(4, 60)  # overdue by days
    if r < 0.72:
        return -rng.randint(365, 400)  # overdue by a year
    return rng.randint(4, 60)  # not due yet


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("path", help="SQLite file to write (replaced)")
    ap.add_argument("--loans", type=int, default=2000)
    ap.add_argument("--readers", type=int, default=400)
    ap.add_argument("--books", type=int, default=0, help="bibliographic records (default: loans / 4, at least 50)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--today", default=None, help="yyyy-mm-dd the due dates are relative to (default: today)")
    ap.add_argument("--mix", choices=("demo", "due"), default="demo",
                    help="demo: every kind of loan; due: every loan out and due within 3 days either side")
    ap.add_argument("--returned", type=float, default=0.2, help="share of returned loans in the demo mix")
    args = ap.parse_args()
    if args.loans < 0 or args.readers < 1:
        ap.error("--loans must be >= 0 and --readers >= 1")

    rng = random.Random(args.seed)
    today = datetime.date.fromisoformat(args.today) if args.today else datetime.date.today()
    noon = datetime.datetime.combine(today, datetime.time(12, 0, 0))
    books = args.books or max(50, args.loans // 4)

    if os.path.exists(args.path):
        os.remove(args.path)
    db = sqlite3.connect(args.path)
    db.executescript("""
        PRAGMA journal_mode=OFF;
        PRAGMA synchronous=OFF;
        CREATE TABLE C_Patron (ID integer primary key, PName text, CardNo text, Email text);
        CREATE TABLE B_Brief (CtrlNo integer primary key, F200 text);
        CREATE TABLE C_Loan (LoanNo integer primary key, ID integer not null, CtrlNo integer not null,
                             DateLoan text, DateDue text, DateRetu text);
    """)

    def patrons():
        for i in range(1, args.readers + 1):
            card = "%08d" % (20000000 + i * 7)
            r = rng.random()
            if r < 0.12:
                email = None  # no address on record
            elif r < 0.14:
                email = ""
            elif r < 0.16:
                email = "reader%d@mail.%s; reader%d.alt@%s" % (i, DOMAIN, i, DOMAIN)
            else:
                email = "reader%d@%s" % (i, DOMAIN)
            yield (i, reader_name(rng, i), card, email)

    def briefs():
        for n in range(1, books + 1):
            title = TITLES[(n - 1) % len(TITLES)] if n <= len(TITLES) else rng.choice(TITLES)
            yield (n, title)

    def loans():
        for n in range(1, args.loans + 1):
            reader = rng.randint(1, args.readers)
            due = noon + datetime.timedelta(days=due_offset(rng, args.mix), seconds=rng.randint(-40000, 40000))
            loaned = due - datetime.timedelta(days=rng.choice((30, 30, 60, 90)), seconds=rng.randint(0, 3600))
            returned = None
            if args.mix == "demo" and rng.random() < args.returned:
                returned = fmt(min(noon, loaned + datetime.timedelta(days=rng.randint(1, 20))))
            yield (n, reader, rng.randint(1, books), fmt(loaned), fmt(due), returned)

    with db:
        db.executemany("INSERT INTO C_Patron VALUES (?,?,?,?)", patrons())
        db.executemany("INSERT INTO B_Brief VALUES (?,?)", briefs())
        db.executemany("INSERT INTO C_Loan VALUES (?,?,?,?,?,?)", loans())
    db.execute("CREATE INDEX IX_C_Loan_ID ON C_Loan (ID)")
    db.commit()
    db.close()
    print("%s: %d loans, %d readers, %d titles, today %s" % (args.path, args.loans, args.readers, books, today))


if __name__ == "__main__":
    sys.exit(main())
