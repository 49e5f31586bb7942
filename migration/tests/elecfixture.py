#!/usr/bin/env python3
"""Fixtures and checks of MigrateElectricalExtensionsT6R11's tests.

Holds its own copy of the sixteen electrical extension tables and of the
rules that make the order lists, written out apart from the program's table,
so that the two check each other.

  elecfixture.py script  --vendor V --mode M --owner O [--kept NAME ...]
      the script the program writes with -f (NAME: the entity tables the
      program found, in its order)
  elecfixture.py setup   --vendor V --owner O (--sqlite DIR | --pg DB)
      the T6R10 database: the sixteen tables with rows, RDBENTITYMAPPING,
      the entity tables and a stale row of the extension aggregate table
  elecfixture.py change  ...   the data-model change (the tables emptied)
  elecfixture.py check-prepare [--backups-only] ...
  elecfixture.py check-migrate ...
  elecfixture.py pty PROGRAM ARG... (standard input: what to type)
      runs the program on a pseudo-terminal; prints its output, exits with
      its exit code

V is oracle or db2 (the naming of the schema and the SQL forms), M prepare
or migrate. The database is reached through the engines' own clients:
sqlite3 on DIR/<owner>.sqlite, psql on DB (PGHOST etc. from the caller).
A check prints what differs and exits 1.
"""

import argparse
import os
import pty
import select
import subprocess
import sys

# source (Oracle/DB2) | backup (Oracle/DB2) | DB2 indexes | container |
# extension columns "ORACLE(DB2) TYPE", the DB2 name only where it differs.
TABLES_TEXT = """
T607ELECFUNCTIONALPRODUCT/T607ELECFUNCT0001|MIG_ELECFUNCTIONALPRODUCT/MIG_ELECFUNCT0001|MIG_ELECFUNCT011I,MIG_ELECFUNCT012I|KVXProdCont|T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T607ELECREFDES(T607ELECR0001) VARCHAR(100); T607ELECREFDES0001(T607ELECR0002) VARCHAR(100); T607ELECNOMINALPARTNUM(T607ELECN0001) VARCHAR(100); T607ELECEXTERNALREFERENCE(T607ELECE0001) VARCHAR(50); T607ELECIDNUMBER(T607ELECI0001) VARCHAR(50); T607ELECT5PARTNUM(T607ELECV0001) VARCHAR(50); T607ELECT5LIBRARY(T607ELECV0002) VARCHAR(50); T607ELECT5FAMILY(T607ELECV0003) VARCHAR(50); T607ELECT5PARTNUM0001(T607ELECV0004) VARCHAR(50); T607ELECT5LIBRARY0001(T607ELECV0005) VARCHAR(50); T607ELECT5FAMILY0001(T607ELECV0006) VARCHAR(50); T607ELECNOMINALPARTN0001(T607ELECN0002) VARCHAR(100); T607ELECSEPCODE(T607ELECS0002) VARCHAR(50); T607ELECROUTINGPRIORITY(T607ELECR0003) INTEGER; T607ELECISROUTABLE(T607ELECI0002) CHAR(1); T607ELECISMULTISHEET(T607ELECI0003) CHAR(1); T607ELECSIGNALSECTION(T607ELECS0003) NUMBER; T607ELECRECOMWIRETYPE(T607ELECR0004) VARCHAR(50); T607ELECGROUNDUNICITY(T607ELECG0001) CHAR(1); T607ELECNOMINALVOLTAGE(T607ELECN0003) NUMBER
T607ELECRESERVATIONPRODUCT/T607ELECRESER0001|MIG_ELECRESERVATIONPRODUCT/MIG_ELECRESER0001|MIG_ELECRESER011I,MIG_ELECRESER012I|KVXProdCont|T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T607ELECSECTION(T607ELECS0002) NUMBER; T607ELECLENGTH NUMBER; T607ELECNOMINALPARTNUM(T607ELECN0001) VARCHAR(100)
T607ELECPHYSICALPRODUCT/T607ELECPHYSI0001|MIG_ELECPHYSICALPRODUCT/MIG_ELECPHYSI0001|MIG_ELECPHYSI011I,MIG_ELECPHYSI012I|KVXProdCont|T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T607ELECREFDES(T607ELECR0001) VARCHAR(100); T607ELECDIAMETER(T607ELECD0001) NUMBER; T607ELECSECTION(T607ELECS0002) NUMBER; T607ELECLINEWEIGHT(T607ELECL0001) NUMBER; T607ELECBENDRADIUS(T607ELECB0001) NUMBER; T607ELECSHIELDINGTERM(T607ELECS0003) VARCHAR(50); T607ELECCUTTINGLENGTH(T607ELECC0001) NUMBER; T607ELECLENGTH NUMBER; T607ELECCOLOR VARCHAR(50); T607ELECKVXALOG(T607ELECC0002) VARCHAR(50); T610ELECSEPCODE(T610ELECS0001) VARCHAR(50)
T607ELECFUNCTIONALCTR/T607ELECFUNCT0002|MIG_ELECFUNCTIONALCTR/MIG_ELECFUNCT0002|MIG_ELECFUNCT021I,MIG_ELECFUNCT022I|KVXProdCont|T607ELECNUMBER INTEGER; T607ELECIDNUMBER(T607ELECI0001) VARCHAR(50); T607ELECSIGNALIO(T607ELECS0001) VARCHAR(50); T607ELECREFDES(T607ELECR0001) VARCHAR(100); T607ELECSUBTYPE(T607ELECS0002) VARCHAR(50); T607ELECSIGNALUNICITY(T607ELECS0003) CHAR(1); T607ELECNUMBER0001(T607ELECN0001) INTEGER
T607ELECPHYSICALCTR/T607ELECPHYSI0002|MIG_ELECPHYSICALCTR/MIG_ELECPHYSI0002|MIG_ELECPHYSI021I,MIG_ELECPHYSI022I|KVXProdCont|T607ELECNUMBER INTEGER; T607ELECXPOSITION(T607ELECX0001) NUMBER; T607ELECYPOSITION(T607ELECY0001) NUMBER; T607ELECZPOSITION(T607ELECZ0001) NUMBER; T607ELECREFDES(T607ELECR0001) VARCHAR(100); T607ELECIDNUMBER(T607ELECI0001) VARCHAR(50); T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T607ELECEXTRALENGTH(T607ELECE0001) NUMBER; T607ELECJOINTTYPE(T607ELECJ0001) VARCHAR(50); T607ELECJOINTTYPE0001(T607ELECJ0002) VARCHAR(50); T607ELECJOINTTYPE0002(T607ELECJ0003) VARCHAR(50); T607ELECJOINTTYPE0003(T607ELECJ0004) VARCHAR(50); T607ELECJOINTTYPE0004(T607ELECJ0005) VARCHAR(50); T607ELECJOINTTYPE0005(T607ELECJ0006) VARCHAR(50)
T607ELECRESERVATIONCTR/T607ELECRESER0002|MIG_ELECRESERVATIONCTR/MIG_ELECRESER0002|MIG_ELECRESER021I,MIG_ELECRESER022I|KVXProdCont|T607ELECNUMBER INTEGER; T607ELECXPOSITION(T607ELECX0001) NUMBER; T607ELECYPOSITION(T607ELECY0001) NUMBER; T607ELECZPOSITION(T607ELECZ0001) NUMBER
T607ELECLOGICALCTR/T607ELECLOGIC0001|MIG_ELECLOGICALCTR/MIG_ELECLOGIC0001|MIG_ELECLOGIC011I,MIG_ELECLOGIC012I|KVXProdCont|T607ELECNUMBER INTEGER; T607ELECNUMBER0001(T607ELECN0001) INTEGER; T607ELECNUMBER0002(T607ELECN0002) INTEGER; T607ELECSIGNALIO(T607ELECS0001) VARCHAR(50); T607ELECSUBTYPE(T607ELECS0002) VARCHAR(50)
T607ELECPHYSICALCNX/T607ELECPHYSI0003|MIG_ELECPHYSICALCNX/MIG_ELECPHYSI0003|MIG_ELECPHYSI031I,MIG_ELECPHYSI032I|KVXProdCont|T607ELECISDISCONNECT(T607ELECI0001) CHAR(1); T610ELECREFDES(T610ELECR0001) VARCHAR(100); T610ELECSEGREG VARCHAR(100); T610ELECDIAMETER(T610ELECD0001) NUMBER; T610ELECBENDRADIUS(T610ELECB0001) NUMBER; T610ELECLENGTHOUT(T610ELECL0001) NUMBER
T607ELECRESERVATIONCNX/T607ELECRESER0003|MIG_ELECRESERVATIONCNX/MIG_ELECRESER0003|MIG_ELECRESER031I,MIG_ELECRESER032I|KVXProdCont|T607ELECISDISCONNECT(T607ELECI0001) CHAR(1)
T607ELECLOGICALCNX/T607ELECLOGIC0002|MIG_ELECLOGICALCNX/MIG_ELECLOGIC0002|MIG_ELECLOGIC021I,MIG_ELECLOGIC022I|KVXProdCont|
T607ELECSCHPRODUCT/T607ELECSCHPR0001|MIG_ELECSCHPRODUCT/MIG_ELECSCHPR0001|MIG_ELECSCHPR011I,MIG_ELECSCHPR012I|KVXProdCont|T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T607ELECREFDES(T607ELECR0001) VARCHAR(100); T609ELECNOMINALPARTNUM(T609ELECN0001) VARCHAR(50); T609ELECCOLOR VARCHAR(50); T607ELECSEGREG VARCHAR(50); T607ELECROUTINGPRIORITY(T607ELECR0002) INTEGER; T607ELECEXTERNALDIAMETER(T607ELECE0001) NUMBER; T607ELECLENGTH NUMBER; T609ELECROUTEVALIDATION(T609ELECR0001) CHAR(1); T609ELECSEPARATIONDISTANCE(T609ELECS0001) NUMBER; T609ELECLINEWEIGHT(T609ELECL0001) NUMBER; T610ELECBENDRADIUS(T610ELECB0001) NUMBER; T607ELECZONE VARCHAR(50); T607ELECZONE0001(T607ELECZ0001) VARCHAR(50); T607ELECCONTINUITY(T607ELECC0001) CHAR(1); T607ELECZONE0002(T607ELECZ0002) VARCHAR(50)
T607ELECSCHCTR/T607ELECSCHCTR|MIG_ELECSCHCTR/MIG_ELECSCHCTR|MIG_ELECSCH011I,MIG_ELECSCH012I|KVXProdCont|T607ELECNUMBER INTEGER; T607ELECIDNUMBER(T607ELECI0001) VARCHAR(50); T607ELECREFDES(T607ELECR0001) VARCHAR(100); T609ELECNUMBER INTEGER; T609ELECIDNUMBER(T609ELECI0001) VARCHAR(50); T607ELECNUMBER0001(T607ELECN0001) INTEGER; T607ELECIDNUMBER0001(T607ELECI0002) VARCHAR(50); T609ELECEXTRALENGTH(T609ELECE0001) NUMBER; T609ELECNUMBER0001(T609ELECN0001) INTEGER; T609ELECIDNUMBER0001(T609ELECI0002) VARCHAR(50); T607ELECNUMBER0002(T607ELECN0002) INTEGER; T607ELECNUMBER0003(T607ELECN0003) INTEGER
T607ELECSCHCNX/T607ELECSCHCNX|MIG_ELECSCHCNX/MIG_ELECSCHCNX|MIG_ELECSCH021I,MIG_ELECSCH022I|KVXProdCont|T607ELECPOTENTIAL(T607ELECP0001) VARCHAR(50)
T607ELECPRODUCTE/T607ELECPRODUCTE|MIG_ELECPRODUCTE/MIG_ELECPRODUCTE|MIG_ELECPRODU011I,MIG_ELECPRODU012I|KVXElecBehaviourCont|T607ELECREFDES(T607ELECR0001) VARCHAR(100); T607ELECSUBTYPE(T607ELECS0001) VARCHAR(50); T610ELECEXTERNALREFERENCE(T610ELECE0001) VARCHAR(100); T610ELECEXTERNALREFER0001(T610ELECE0002) VARCHAR(100); T607ELECBARRELDIAMETER(T607ELECB0001) NUMBER; T609ELECOFFSET NUMBER; T607ELECEXTRALENGTH(T607ELECE0001) NUMBER; T607ELECSUBTYPE0001(T607ELECS0002) VARCHAR(50); T607ELECSEGREG VARCHAR(50); T607ELECDIAMETER(T607ELECD0001) NUMBER; T607ELECBENDRADIUS(T607ELECB0002) NUMBER; T607ELECCREATIONMODE(T607ELECC0001) VARCHAR(50); T607ELECDISLACK(T607ELECD0002) NUMBER; T607ELECLENGTH NUMBER; T607ELECDISLACKOUT(T607ELECD0003) NUMBER; T607ELECLENGTHOUT(T607ELECL0001) NUMBER; T610ELECREFDES(T610ELECR0001) VARCHAR(100)
T609ELECSCHCABLEROUTECNX/T609ELECSCHCA0001|MIG_ELECSCHCABLEROUTECNX/MIG_ELECSCHCA0001|MIG_ELECSCHCA011I,MIG_ELECSCHCA012I|KVXProdCont|T609ELECTIER INTEGER; T609ELECOFFSET NUMBER
T610ELECFMBDE/T610ELECFMBDE|MIG_ELECFMBDE/MIG_ELECFMBDE|MIG_ELECFM011I,MIG_ELECFM012I|KVXElecBehaviourCont|T610ELECFMBDMODIFY(T610ELECF0001) CHAR(1); T610ELECTRUELENGTH(T610ELECT0001) NUMBER
"""

DB2_DROPS = ("MIG_ELECFUNCT0001 MIG_ELECFUNCT0002 MIG_ELECLOGIC0001 MIG_ELECLOGIC0002 MIG_ELECPHYSI0001 "
             "MIG_ELECPHYSI0002 MIG_ELECPHYSI0003 MIG_ELECPRODUCTE MIG_ELECRESER0001 MIG_ELECRESER0002 "
             "MIG_ELECRESER0003 MIG_ELECSCHCNX MIG_ELECSCHCTR MIG_ELECSCHPR0001 MIG_ELECSCHCA0001 MIG_ELECFMBDE").split()

# Backup columns after the extension columns (Oracle types).
FIXED = [("LASTUPDATEDATE", "DATE"), ("LASTMODIFIERID", "VARCHAR(30)"), ("LOCKSTATUS", "CHAR(1)"),
         ("LOCKUSER", "VARCHAR(30)"), ("LOCKTIMESTAMP", "DATE"), ("DATADOMAIN", "RAW(16) NOT NULL"),
         ("OWNERSITE", "RAW(16)"), ("BASEOID", "RAW(16) NOT NULL"), ("BASETYPE", "RAW(16) NOT NULL"),
         ("BASEDD", "RAW(16) NOT NULL"), ("APPCONTAINER", "VARCHAR(20) NOT NULL")]
OLD_LINK = ["Z806EXTENSIONOF", "Z806EXTENSIONOF$", "Z806EXTENSIONOF#"]
NEW_LINK = ["BASEOID", "BASETYPE", "BASEDD"]


class Table:
    def __init__(self, line):
        src, bak, idx, self.container, cols = line.split("|")
        self.src = dict(zip(("oracle", "db2"), src.split("/")))
        self.bak = dict(zip(("oracle", "db2"), bak.split("/")))
        self.db2_indexes = idx.split(",")
        self.ext = []  # (oracle name, db2 name, oracle type)
        for item in filter(None, (c.strip() for c in cols.split(";"))):
            name, typ = item.split(" ", 1)
            if "(" in name:
                oracle, db2 = name[:-1].split("(")
            else:
                oracle = db2 = name
            self.ext.append((oracle, db2, typ))

    def indexes(self, vendor):
        if vendor == "db2":
            return self.db2_indexes
        return [self.bak["oracle"] + "001I", self.bak["oracle"] + "002I"]

    def ext_names(self, vendor):
        return [c[0] if vendor == "oracle" else c[1] for c in self.ext]


TABLES = [Table(line) for line in TABLES_TEXT.strip().splitlines()]
assert len(TABLES) == 16


def vendor_type(typ, vendor):
    if vendor == "oracle":
        return typ
    if typ.startswith("RAW(16)"):
        return "VARCHAR(16) FOR BIT DATA" + typ[len("RAW(16)"):]
    return {"NUMBER": "FLOAT", "DATE": "TIMESTAMP"}.get(typ, typ)


def backup_columns(t, vendor):
    cols = [("OID", "RAW(16) NOT NULL"), ("TYPE", "RAW(16) NOT NULL")]
    cols += [(n, typ) for n, (_, _, typ) in zip(t.ext_names(vendor), t.ext)]
    cols += FIXED
    return [(n, vendor_type(typ, vendor)) for n, typ in cols]


def aggregate(vendor):
    return "QDMTPOBJECTBASEEXTA" if vendor == "oracle" else "QDMTPOBJECTB0003A"


def drops(vendor):
    return ["MIG_EXTV"] + ([t.bak["oracle"] for t in TABLES] if vendor == "oracle" else DB2_DROPS)


# ---------------------------------------------------------------- lists

def comments(text):
    return ["# ", "# " + text, "# "]


def prepare_list(vendor):
    out = []
    for i, t in enumerate(TABLES, 1):
        out += comments("Creation of migration table of extension table " + t.src[vendor])
        cols = backup_columns(t, vendor)
        body = "".join("@%s %s%s" % (n, typ, "," if k < len(cols) - 1 else ")") for k, (n, typ) in enumerate(cols))
        out.append("CREATE TABLE %s." + t.bak[vendor] + " (" + body)
        i1, i2 = t.indexes(vendor)
        out.append("CREATE UNIQUE INDEX %s." + i1 + " ON %s." + t.bak[vendor] + " (OID)")
        out.append("CREATE INDEX %s." + i2 + " ON %s." + t.bak[vendor] + " (BASETYPE)")
        if i % 2 == 0:
            out.append("COMMIT")
    for i, t in enumerate(TABLES, 1):
        out += comments("Backup of extensions of table " + t.src[vendor])
        names = [n for n, _ in backup_columns(t, vendor)]
        sel = names[:-4] + OLD_LINK + ["'" + t.container + "'"]
        out.append("INSERT INTO %s." + t.bak[vendor] + " (" + ", ".join(names) + ")@SELECT " + ", ".join(sel)
                   + "@FROM %s." + t.src[vendor])
        if i % 2 == 0:
            out.append("COMMIT")
    out += comments("View creation on all backuped extensions")
    sel = "SELECT %s FROM %%s." % "OID, TYPE, DATADOMAIN, BASEOID, BASETYPE, BASEDD, LASTUPDATEDATE"
    out.append("CREATE VIEW %s.MIG_EXTV   AS SELECT ALL" + sel[len("SELECT"):] + TABLES[0].bak[vendor]
               + "".join("@UNION ALL " + sel + t.bak[vendor] for t in TABLES[1:]))
    out += comments("Grants")
    out += ["GRANT ALL ON %s." + t.bak[vendor] + " TO PUBLIC" for t in TABLES]
    out += ["GRANT ALL ON %s.MIG_EXTV TO PUBLIC", "COMMIT"]
    out += comments("End of migration preparation")
    return out


def migrate_list(vendor):
    out = []
    for i, t in enumerate(TABLES, 1):
        out += comments("Migration of extensions of table " + t.src[vendor])
        out.append("DELETE FROM %s." + t.src[vendor] + " WHERE OID IN (SELECT OID FROM %s." + t.bak[vendor] + ")")
        names = ", ".join(n for n, _ in backup_columns(t, vendor))
        out.append("INSERT INTO %s." + t.src[vendor] + " (" + names + ")@SELECT " + names + "@FROM %s."
                   + t.bak[vendor])
        if i % 3 == 0 or i == len(TABLES):
            out.append("COMMIT")
    agg = aggregate(vendor)
    out += comments("Migration of extension aggregate table " + agg)
    out.append("DELETE FROM %s." + agg + " A WHERE (A.OID,A.VALUE) IN (SELECT B.BASEOID,B.OID FROM %s.MIG_EXTV B)")
    out.append("INSERT INTO %s." + agg + " (OID,OID$,OID#,VALUE,TYPE,VALUE#,LASTUPDATEDATE)@SELECT A.BASEOID, "
               "A.BASETYPE, A.BASEDD, A.OID, A.TYPE, A.DATADOMAIN, A.LASTUPDATEDATE FROM %s.MIG_EXTV A@WHERE A.TYPE "
               "IN@(SELECT ENTITYUUID FROM %s.RDBENTITYMAPPING B WHERE B.TYPE=1)")
    out.append("COMMIT")
    out += comments("End of migration")
    return out


# ---------------------------------------------------------------- script

def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def plain(name):
    return name != "" and all(c.isascii() and (c.isalnum() or c in "_#$") for c in name)


def script(vendor, mode, owner, kept):
    q = quoted(owner)
    out = ["-- -- \n-- -- Generated File For Electrical Extension Migration (T6R10 -> T6R11)\n-- -- \n"]

    def order(text):
        out.append(text.replace("@", "\n") + ";\n\n")

    def drop_all():
        out.append("-- --  \n-- -- Drop temporary tables\n-- --  \n")
        for k, name in enumerate(drops(vendor)):
            order("DROP %s %s.%s" % ("VIEW" if k == 0 else "TABLE", q, name))

    def run(lines):
        for line in lines:
            if line.startswith("#"):
                out.append("-- -- " + line[1:] + "\n")
            elif line == "COMMIT":
                out.append("COMMIT WORK;\n")
            else:
                order(line.replace("%s", q))

    prologue = "\nWHENEVER SQLERROR EXIT 1\n\n" if vendor == "oracle" else "\nUPDATE COMMAND OPTIONS USING S ON;\n\n"
    if mode == "prepare":
        drop_all()
        out.append(prologue)
        run(prepare_list(vendor))
    else:
        out.append(prologue)
        run(migrate_list(vendor))
        for n in range(len(kept), 0, -1):
            name = kept[n - 1]
            order("UPDATE %s.%s A SET A.EXTENDED='Y' WHERE A.OID IN (SELECT B.BASEOID FROM %s.MIG_EXTV B WHERE "
                  "B.TYPE IN (SELECT ENTITYUUID FROM %s.RDBENTITYMAPPING WHERE TYPE=1))"
                  % (q, name if plain(name) else quoted(name), q, q))
            if n % 5 == 0:
                out.append("COMMIT WORK;\n")
        drop_all()
    out.append("COMMIT WORK;\n")
    return "".join(out)


# ---------------------------------------------------------------- data

def uuid(tag, a, b=0):
    # 16 bytes, with a zero and a 0xFF byte inside.
    return bytes([tag, a, b, 0x00, 0xFF] + [0x11 * (k % 15 + 1) for k in range(10)] + [tag ^ a ^ b])


BT = {1: uuid(0xB0, 1), 2: uuid(0xB0, 2), 3: uuid(0xB0, 3), 4: uuid(0xB0, 4)}
ET = {1: uuid(0xE0, 1), 2: uuid(0xE0, 2)}
NT = uuid(0xC0, 9)  # a type that is no entity type
# The entity tables owning the extension rows (RDBENTITYMAPPING's MAPPINGW).
ENTITY = {1: "ELECENTITYONE", 2: 'Ent"ity two; x', 3: "ELECENTITYTHREE"}
ROWS = 3


def ext_value(typ, ti, ci, r):
    if (ti + ci + r) % 4 == 0:
        return None
    if typ == "INTEGER":
        return ti * 100 + ci * 10 + r
    if typ == "NUMBER":
        return ti + r + 0.25 + (ci % 3) / 8  # exact in binary, never whole
    if typ == "CHAR(1)":
        return "YN"[(ti + ci + r) % 2]
    return "v%d.%d.%d it's" % (ti, ci, r)


def old_rows(ti, t):
    """The rows of table ti (1..16) before the change: dict name -> value,
    with the extension columns under their index."""
    rows = []
    for r in range(ROWS):
        owner = (1, 3, 2)[r]  # entity table of the row
        row = {
            "OID": uuid(0xA0, ti, r), "TYPE": (ET[1], NT, ET[2])[r],
            "ext": [ext_value(typ, ti, ci, r) for ci, (_, _, typ) in enumerate(t.ext)],
            "LASTUPDATEDATE": "2020-01-%02d 03:04:05" % (ti + 1), "LASTMODIFIERID": None if r == 1 else "user%d" % r,
            "LOCKSTATUS": "N", "LOCKUSER": None, "LOCKTIMESTAMP": "2021-02-03 04:05:06" if r == 2 else None,
            "DATADOMAIN": uuid(0xDD, ti, r), "OWNERSITE": None if r == 1 else uuid(0x05, ti),
            "BASEOID": uuid(0x80 + owner, ti), "BASETYPE": BT[owner], "BASEDD": uuid(0xD0, owner),
        }
        rows.append(row)
    return rows


def entity_rows(e):
    return [uuid(0x80 + e, ti) for ti in range(1, 17)] + [uuid(0x80 + e, 100 + k) for k in range(2)]


# ---------------------------------------------------------------- SQL per engine

class Db:
    def __init__(self, args):
        self.vendor = args.vendor
        self.owner = args.owner
        self.pg = args.pg
        self.sqlite = args.sqlite

    def name(self, n):
        """A name as the program's orders reach it: plain names fold to lower
        case on PostgreSQL, names holding "#" are quoted in that case."""
        if self.pg:
            return quoted(n.lower()) if "#" in n else n.lower()
        return quoted(n) if "#" in n else n

    def table(self, n):
        prefix = quoted(self.owner) + "." if self.pg else ""
        return prefix + (self.name(n) if plain(n) else quoted(n))

    def type(self, typ):
        typ = vendor_type(typ, self.vendor)
        notnull = typ.endswith(" NOT NULL")
        base = typ[:-len(" NOT NULL")] if notnull else typ
        if base.startswith("RAW(") or base.endswith("FOR BIT DATA"):
            base = "BYTEA" if self.pg else "BLOB"
        elif self.pg and base == "NUMBER":
            base = "NUMERIC"
        elif self.pg and base == "DATE":
            base = "TIMESTAMP(0)"
        return base + (" NOT NULL" if notnull else "")

    def literal(self, v):
        if v is None:
            return "NULL"
        if isinstance(v, bytes):
            return ("'\\x%s'::bytea" if self.pg else "x'%s'") % v.hex()
        if isinstance(v, (int, float)):
            return repr(v)
        return "'" + v.replace("'", "''") + "'"

    def show(self, col, binary):
        """A select expression giving the column as text ('NULL' for NULL)."""
        if binary:
            expr = "upper(encode(%s, 'hex'))" % col if self.pg else "hex(%s)" % col
        else:
            expr = "CAST(%s AS TEXT)" % col
        return "CASE WHEN %s IS NULL THEN 'NULL' ELSE %s END" % (col, expr)

    def run(self, sql):
        if self.pg:
            argv = ["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", self.pg]
        else:
            argv = ["sqlite3", "-bail", os.path.join(self.sqlite, self.owner + ".sqlite")]
        p = subprocess.run(argv, input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            sys.stderr.write(p.stderr.decode(errors="replace"))
            sys.exit("client failed on:\n" + sql[:2000])
        return p.stdout.decode().splitlines()

    def create(self, table, cols):
        return "CREATE TABLE %s (%s);\n" % (self.table(table), ", ".join(
            "%s %s" % (self.name(n), self.type(typ)) for n, typ in cols))

    def insert(self, table, names, values):
        return "INSERT INTO %s (%s) VALUES (%s);\n" % (
            self.table(table), ", ".join(self.name(n) for n in names), ", ".join(self.literal(v) for v in values))


def source_columns(t, vendor, changed):
    cols = [("OID", "RAW(16) NOT NULL"), ("TYPE", "RAW(16) NOT NULL")]
    cols += [(n, typ) for n, (_, _, typ) in zip(t.ext_names(vendor), t.ext)]
    cols += FIXED[:7]
    if changed:
        cols += FIXED[7:]
    else:
        cols += [(OLD_LINK[0], "RAW(16) NOT NULL"), (OLD_LINK[1], "RAW(16) NOT NULL"), (OLD_LINK[2], "RAW(16)")]
    return cols


def row_values(t, vendor, row, names):
    ext = dict(zip(t.ext_names(vendor), row["ext"]))
    link = dict(zip(OLD_LINK, (row[k] for k in NEW_LINK)))
    out = []
    for n in names:
        if n in ext:
            out.append(ext[n])
        elif n in link:
            out.append(link[n])
        elif n == "APPCONTAINER":
            out.append(t.container)
        else:
            out.append(row[n])
    return out


def setup(db):
    v = db.vendor
    sql = ["BEGIN;\n"]
    if db.pg:
        sql.insert(0, "CREATE SCHEMA %s;\n" % quoted(db.owner))
    for ti, t in enumerate(TABLES, 1):
        cols = source_columns(t, v, False)
        sql.append(db.create(t.src[v], cols))
        names = [n for n, _ in cols]
        for row in old_rows(ti, t):
            sql.append(db.insert(t.src[v], names, row_values(t, v, row, names)))
    sql.append(db.create("RDBENTITYMAPPING", [("ENTITYUUID", "RAW(16) NOT NULL"), ("TYPE", "INTEGER"),
                                              ("MAPPINGW", "VARCHAR(100)")]))
    mapping = [(BT[1], 0, ENTITY[1]), (BT[2], 0, ENTITY[2]), (BT[3], 0, ENTITY[3]), (BT[4], 0, "NOSUCHTABLE"),
               (ET[1], 1, "ELECEXTONE"), (ET[2], 1, "ELECEXTTWO")]
    for m in mapping:
        sql.append(db.insert("RDBENTITYMAPPING", ["ENTITYUUID", "TYPE", "MAPPINGW"], list(m)))
    for e, name in ENTITY.items():
        sql.append(db.create(name, [("OID", "RAW(16) NOT NULL"), ("EXTENDED", "CHAR(1)")]))
        for oid in entity_rows(e):
            sql.append(db.insert(name, ["OID", "EXTENDED"], [oid, "N"]))
    agg = aggregate(v)
    agg_cols = [("OID", "RAW(16) NOT NULL"), ("OID$", "RAW(16)"), ("OID#", "RAW(16)"), ("VALUE", "RAW(16)"),
                ("TYPE", "RAW(16)"), ("VALUE#", "RAW(16)"), ("LASTUPDATEDATE", "DATE")]
    sql.append(db.create(agg, agg_cols))
    # The stale row: the link of the first row of the first table, as an
    # earlier run left it.
    first = old_rows(1, TABLES[0])[0]
    sql.append(db.insert(agg, [n for n, _ in agg_cols],
                         [first["BASEOID"], BT[4], None, first["OID"], NT, None, "1999-12-31 00:00:00"]))
    sql.append("COMMIT;\n")
    db.run("".join(sql))


def change(db):
    v = db.vendor
    sql = ["BEGIN;\n"]
    for t in TABLES:
        sql.append("DROP TABLE %s;\n" % db.table(t.src[v]))
        sql.append(db.create(t.src[v], source_columns(t, v, True)))
    sql.append("COMMIT;\n")
    db.run("".join(sql))


def shown(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return v.hex().upper()
    return str(v)


class Checker:
    def __init__(self):
        self.faults = []

    def same(self, what, got, want):
        if got != want:
            self.faults.append("%s:\n  got  %r\n  want %r" % (what, got[:6], want[:6]))

    def finish(self):
        for f in self.faults:
            print(f)
        sys.exit(1 if self.faults else 0)


def select_rows(db, table, cols):
    exprs = ", ".join(db.show(db.name(n), "RAW" in typ or "BIT DATA" in typ) for n, typ in cols)
    return "SELECT %s FROM %s ORDER BY %s;\n" % (exprs, db.table(table), db.name("OID"))


def rows_of_many(db, queries):
    """The rows of several tables ((table, columns) each) through one run of
    the client: per table a list of rows, each a list of texts, by OID."""
    mark = "=" * 8
    lines = db.run("".join(select_rows(db, t, cols) + "SELECT '%s';\n" % mark for t, cols in queries))
    out, current = [], []
    for line in lines:
        if line == mark:
            out.append(current)
            current = []
        else:
            current.append(line.split("|"))
    return out


def rows_of(db, table, cols):
    return rows_of_many(db, [(table, cols)])[0]


def expected_rows(ti, t, vendor, names):
    return [[shown(x) for x in row_values(t, vendor, row, names)] for row in old_rows(ti, t)]


def check_prepare(db, backups_only):
    c = Checker()
    v = db.vendor
    queries, wanted = [], []
    for ti, t in enumerate(TABLES, 1):
        cols = backup_columns(t, v)
        queries.append((t.bak[v], cols))
        wanted.append((t.bak[v], expected_rows(ti, t, v, [n for n, _ in cols])))
        if not backups_only:
            src = source_columns(t, v, False)
            queries.append((t.src[v], src))
            wanted.append((t.src[v], expected_rows(ti, t, v, [n for n, _ in src])))
    for (what, want), got in zip(wanted, rows_of_many(db, queries)):
        c.same(what, got, want)
    view = db.run("SELECT COUNT(*) FROM %s;\n" % db.table("MIG_EXTV"))
    c.same("MIG_EXTV rows", view, [str(ROWS * len(TABLES))])
    c.finish()


def objects(db, pattern):
    if db.pg:
        return db.run("SELECT table_name FROM information_schema.tables WHERE table_schema = '%s' "
                      "AND upper(table_name) LIKE '%s' ORDER BY 1;\n" % (db.owner.replace("'", "''"), pattern))
    return db.run("SELECT name FROM sqlite_master WHERE upper(name) LIKE '%s' ORDER BY 1;\n" % pattern)


def check_migrate(db):
    c = Checker()
    v = db.vendor
    links = []
    queries, wanted = [], []
    for ti, t in enumerate(TABLES, 1):
        src = source_columns(t, v, True)
        queries.append((t.src[v], src))
        wanted.append((t.src[v], expected_rows(ti, t, v, [n for n, _ in src])))
        links += [r for r in old_rows(ti, t) if r["TYPE"] in ET.values()]
    for (what, want), got in zip(wanted, rows_of_many(db, queries)):
        c.same(what, got, want)
    agg_cols = [("OID", "RAW"), ("OID$", "RAW"), ("OID#", "RAW"), ("VALUE", "RAW"), ("TYPE", "RAW"),
                ("VALUE#", "RAW"), ("LASTUPDATEDATE", "DATE")]
    got = sorted(rows_of(db, aggregate(v), agg_cols))
    want = sorted([shown(x) for x in (r["BASEOID"], r["BASETYPE"], r["BASEDD"], r["OID"], r["TYPE"],
                                      r["DATADOMAIN"], r["LASTUPDATEDATE"])] for r in links)
    c.same(aggregate(v), got, want)
    owning = {r["BASEOID"] for r in links}
    for e, name in ENTITY.items():
        got = rows_of(db, name, [("OID", "RAW"), ("EXTENDED", "CHAR(1)")])
        want = [[shown(oid), "Y" if oid in owning else "N"] for oid in sorted(entity_rows(e))]
        c.same("EXTENDED of " + name, got, want)
    c.same("MIG_ objects left", objects(db, "MIG%"), [])
    c.finish()


def run_pty(argv, typed):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    out = b""
    # The prompt comes once echo is off (which flushes what was typed before).
    prompt = b"Enter the password : "
    written = False
    while True:
        if not written and prompt in out:
            os.write(fd, typed)
            written = True
        r, _, _ = select.select([fd], [], [], 60)
        if not r:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(out.decode(errors="replace"))
    sys.exit(os.waitstatus_to_exitcode(status))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pty":
        run_pty(sys.argv[2:], sys.stdin.buffer.read())
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["script", "setup", "change", "check-prepare", "check-migrate", "lists"])
    p.add_argument("--vendor", choices=["oracle", "db2"], required=True)
    p.add_argument("--mode", choices=["prepare", "migrate"])
    p.add_argument("--owner", default="")
    p.add_argument("--kept", action="append", default=[])
    p.add_argument("--sqlite")
    p.add_argument("--pg")
    p.add_argument("--backups-only", action="store_true")
    a = p.parse_args()
    if a.command == "script":
        sys.stdout.write(script(a.vendor, a.mode, a.owner, a.kept))
    elif a.command == "lists":
        for line in (prepare_list if a.mode == "prepare" else migrate_list)(a.vendor):
            print(line)
    else:
        db = Db(a)
        {"setup": setup, "change": change, "check-migrate": check_migrate}.get(
            a.command, lambda d: check_prepare(d, a.backups_only))(db)


if __name__ == "__main__":
    main()
