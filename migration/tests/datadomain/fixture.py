#!/usr/bin/env python3
"""Writes a database fixture for MigrateDataDomainT6R11 and the values each
mode must give, from the data model alone (standard library only).

    fixture.py OUTDIR [--small] [--variant NAME]

OUTDIR receives:
  sqlite.sql         the tables for sqlite3 on <folder>/PDM.sqlite
  pg.sql             the same for psql, in schema "PDM"
  check_sqlite.sql   SELECTs listing TABLE|OID|COLUMN|VALUE (hexadecimal or
  check_pg.sql       NULL) for every data-domain column, then LEFT|name for
                     each object of the migration left behind
  expected_mode0.txt the sorted lines the check must give after a run in
  expected_mode1.txt mode 0, 1 (-n) and 2 (-force_a_NULL)
  expected_mode2.txt
  dic/<Package>.dic  the metadata dictionary
A variant breaks the full fixture in one way (see VARIANTS).
"""
import os
import sys

OWNER = "PDM"
IGNORED_SCHEMAS = ["QD0ADMIN", "QD0MOISE"]
IGNORED_METADATA = ["QDMAdminSchema", "Tol", "KVXArrangement", "KVXEquipment", "KVXInstrument", "KVXPiping",
                    "KVXPlantShipModeler", "KVXRoutable"]
GRAPH_EDITOR_DD = b"LUMDR_GEdit     "


def uid(n):
    return bytes([n]) * 16


PRESET = uid(0xAA)  # a data-domain value already in place


class Model:
    def __init__(self):
        self.packages = []  # (name, schema): TYPE 0 rows
        self.entities = []  # dict(name, schema, uuid, table, super)
        self.attrs = []     # (entity uuid, attribute, column, schema)
        self.admin = []     # (OID, VMETADATANAME, VOID, VBUSINESSDOMAIN)
        self.tables = {}    # name -> [columns]
        self.rows = {}      # name -> [dict column -> bytes|None]
        self.dictionary = {}  # package -> [(uuid, element name)]
        self.dropped = {}   # table -> columns left out of its CREATE

    def entity(self, name, schema, n, table, sup=None, in_dic=True, package=None):
        self.entities.append(dict(name=name, schema=schema, uuid=uid(n), table=table, super=sup))
        if in_dic:
            self.dictionary.setdefault(package or schema, []).append((uid(n), name))
        return uid(n)

    def table(self, name, columns, rows):
        self.tables[name] = columns
        self.rows[name] = [dict((c, r.get(c)) for c in columns) for r in rows]

    def domain(self, metadata, bd, dd, void):
        self.admin.append((uid(bd), metadata, None, None))
        if dd is not None:
            self.admin.append((uid(dd), None, void, uid(bd)))


def full_model():
    m = Model()
    for name in ["Mech", "Elec", "GraphEditor", "Tol", "QD0ADMIN"]:
        m.packages.append((name, name))
    part = m.entity("Part", "Mech", 0x21, "ENT_PART")
    bolt = m.entity("Bolt", "Mech", 0x22, "ENT_PART", sup=part)
    wire = m.entity("Wire", "Elec", 0x31, "ENT_WIRE")
    node = m.entity("Node", "GraphEditor", 0x41, "ENT_NODE")
    tol = m.entity("Tolerance", "Tol", 0x51, "ENT_TOL")
    admin = m.entity("AdminThing", "QD0ADMIN", 0x61, "ENT_ADMIN", in_dic=False)
    m.domain("Mech", 0xB1, 0xC1, uid(0xD1))
    m.domain("Elec", 0xB2, 0xC2, uid(0xD2))
    m.domain("Tol", 0xB5, None, None)  # no data domain: in the ignore list
    for a, c in [("Owner#", "OWNER_DD"), ("Owner_", "OWNER_REF"), ("OwnerSite#", "OWNERSITE_DD"),
                 ("OwnerSite_", "OWNERSITE_REF"), ("Y_", "Y_REF"), ("Title", "TITLE"),
                 ("PartsVIEW", "AGG_REFS"), ("Notes:Ext", "AGG_NOTES")]:
        m.attrs.append((part, a, c, "Mech"))
    # Bolt shares Part's table: its copy of Part's pair is left out.
    for a, c in [("Owner#", "OWNER_DD"), ("Owner_", "OWNER_REF"), ("Thread#", "THREAD_DD"), ("Thread_", "THREAD_REF")]:
        m.attrs.append((bolt, a, c, "Mech"))
    for a, c in [("Conn#", "CONN_DD"), ("Conn_", "CONN_REF")]:
        m.attrs.append((wire, a, c, "Elec"))
    m.attrs.append((admin, "AdminVIEW", "AGG_ADMIN", "QD0ADMIN"))

    unknown = uid(0x99)
    m.table("ENT_PART", ["OID", "TYPE", "DATADOMAIN", "TITLE", "OWNER_REF", "OWNER_DD", "OWNERSITE_REF",
                         "OWNERSITE_DD", "THREAD_REF", "THREAD_DD", "Y_REF", "BASEOID", "BASETYPE", "BASEDD"], [
        dict(OID=uid(0xE1), TYPE=part, OWNER_REF=wire, OWNERSITE_REF=node, OWNERSITE_DD=PRESET, THREAD_REF=part,
             Y_REF=part, BASETYPE=tol, BASEDD=PRESET),
        dict(OID=uid(0xE2), TYPE=bolt, DATADOMAIN=PRESET, OWNER_DD=PRESET, OWNERSITE_REF=part, THREAD_REF=unknown,
             BASETYPE=part),
    ])
    m.table("ENT_WIRE", ["OID", "TYPE", "DATADOMAIN", "CONN_REF", "CONN_DD"], [
        dict(OID=uid(0xE3), TYPE=wire, CONN_REF=part),
        dict(OID=uid(0xE4), TYPE=wire, DATADOMAIN=PRESET, CONN_REF=node, CONN_DD=PRESET),
    ])
    m.table("ENT_NODE", ["OID", "TYPE", "DATADOMAIN"], [dict(OID=uid(0xE5), TYPE=node)])
    m.table("ENT_TOL", ["OID", "TYPE", "DATADOMAIN"], [
        dict(OID=uid(0xE6), TYPE=tol, DATADOMAIN=PRESET),
        dict(OID=uid(0xE7), TYPE=tol),
    ])
    m.table("ENT_ADMIN", ["OID", "TYPE", "DATADOMAIN"], [dict(OID=uid(0xE8), TYPE=admin, DATADOMAIN=PRESET)])
    m.table("AGG_REFS", ["OID", "OID$", "OID#", "VALUE", "TYPE", "VALUE#"], [
        dict(OID=uid(0xF1), **{"OID$": part, "TYPE": wire, "VALUE#": PRESET}),
        dict(OID=uid(0xF2), **{"OID$": bolt, "OID#": PRESET, "TYPE": tol, "VALUE#": PRESET}),
    ])
    m.table("AGG_NOTES", ["OID", "OID$", "OID#", "VALUE"], [dict(OID=uid(0xF3), **{"OID$": wire})])
    # The '%VIEW' table of an ignored schema, holding a known type: untouched.
    m.table("AGG_ADMIN", ["OID", "OID$", "OID#"], [dict(OID=uid(0xF4), **{"OID$": part, "OID#": PRESET})])
    return m


def small_model():
    m = Model()
    m.packages.append(("Mech", "Mech"))
    part = m.entity("Part", "Mech", 0x21, "ENT_PART")
    m.domain("Mech", 0xB1, 0xC1, uid(0xD1))
    for a, c in [("Owner#", "CA"), ("Owner_", "CB"), ("PartsVIEW", "AGG_REFS"), ("Notes:Ext", "AGG_NOTES")]:
        m.attrs.append((part, a, c, "Mech"))
    m.table("ENT_PART", ["OID", "TYPE", "DATADOMAIN", "CA", "CB", "BASEOID", "BASETYPE", "BASEDD"], [
        dict(OID=uid(0xE1), TYPE=part, CB=part, BASETYPE=part, BASEDD=PRESET),
    ])
    m.table("AGG_REFS", ["OID", "OID$", "OID#", "VALUE", "TYPE", "VALUE#"],
            [dict(OID=uid(0xF1), **{"OID$": part, "TYPE": part})])
    m.table("AGG_NOTES", ["OID", "OID$", "OID#", "VALUE"], [dict(OID=uid(0xF3), **{"OID$": part})])
    return m


def drop_column(m, table, column):
    m.dropped.setdefault(table, []).append(column)


def v_two_refs(m):
    wire = uid(0x31)
    m.attrs += [(wire, "Alpha#", "ALPHA_DD", "Elec"), (wire, "Beta#", "BETA_DD", "Elec"), (wire, "Beta_", "BETA_REF", "Elec")]
    m.tables["ENT_WIRE"] += ["ALPHA_DD", "BETA_DD", "BETA_REF"]


def v_agg_two(m):
    m.tables["AGG_NOTES"].append("TYPE")


def v_base(columns):
    def apply(m):
        m.tables["ENT_WIRE"] += columns
    return apply


def v_entity_missing(m):
    m.entity("Ghost", "Mech", 0x23, "ENT_LOST")


def v_agg_missing(m):
    m.attrs.append((uid(0x21), "LostVIEW", "AGG_LOST", "Mech"))


def v_obrien(m):
    # A schema whose name holds a quote; its package and tables are nowhere.
    m.packages.append(("Ghost", "O'Brien"))
    spook = m.entity("Spook", "O'Brien", 0x71, "ENT_SPOOK", in_dic=False)
    m.attrs.append((spook, "SpookVIEW", "AGG_SPOOK", "O'Brien"))


def v_no_entities(m):
    m.entities = []
    drop_column(m, "RDBATTRMAPPING", "COLUMNNAME")


VARIANTS = {
    "no-entityname": lambda m: drop_column(m, "RDBENTITYMAPPING", "ENTITYNAME"),      # 13
    "no-void": lambda m: drop_column(m, "ADMINID", "VOID"),                            # 17
    "no-entityuuid": lambda m: drop_column(m, "RDBENTITYMAPPING", "ENTITYUUID"),      # 25
    "no-mappingw": lambda m: drop_column(m, "RDBENTITYMAPPING", "MAPPINGW"),          # 28
    "no-columnname": lambda m: drop_column(m, "RDBATTRMAPPING", "COLUMNNAME"),        # 32
    "no-columnname-agg": v_no_entities,                                                # 34
    "ghost-package": lambda m: m.packages.append(("Ghost", "Ghost")),                  # 12
    "short-dd": lambda m: m.admin.__setitem__(1, (uid(0xC1), None, b"12345678", uid(0xB1))),  # 16
    "missing-element": lambda m: m.entity("Lost", "Mech", 0x24, "ENT_PART", in_dic=False),  # 21
    "name-mismatch": lambda m: m.dictionary["Mech"].__setitem__(0, (uid(0x21), "Piece")),  # 23
    "two-refs": v_two_refs,                                                            # 31
    "agg-two": v_agg_two,                                                              # 35
    "agg-missing": v_agg_missing,                                                      # 36
    "base-one": v_base(["BASEOID"]),                 # 37 (Oracle), 2 in the catalog (DB2: 41)
    "base-two": v_base(["BASEOID", "BASETYPE"]),     # 37 (Oracle), 3 in the catalog (DB2: 41)
    "entity-missing": v_entity_missing,              # 38 (Oracle), 0 in the catalog (DB2: 41)
    "obrien": v_obrien,
    # A table holds the name of the first helper index: it can be neither
    # created nor dropped as an index.
    "index-name-taken": lambda m: m.table("RDBTMPDDMIGR112I", ["OID"], []),
    # ADMINID names a data domain for GraphEditor: no fixed identifier then.
    "graph-in-admin": lambda m: m.domain("GraphEditor", 0xB4, 0xC4, uid(0xD4)),
}

MAPPING_TABLES = {
    "RDBENTITYMAPPING": [("ENTITYNAME", "T"), ("SCHEMANAME", "T"), ("ENTITYUUID", "B"), ("MAPPINGW", "T"),
                         ("SUPERTYPEUUID", "B"), ("TYPE", "I")],
    "RDBATTRMAPPING": [("ENTITYUUID", "B"), ("ATTRIBUTENAME", "T"), ("COLUMNNAME", "T"), ("SCHEMANAME", "T")],
    "ADMINID": [("OID", "B"), ("VMETADATANAME", "T"), ("VOID", "B"), ("VBUSINESSDOMAIN", "B")],
}


class Dialect:
    def __init__(self, pg):
        self.pg = pg

    def name(self, column):
        if "#" in column or "$" in column:
            return '"%s"' % (column.lower() if self.pg else column)
        return column

    def table(self, table):
        return '"%s".%s' % (OWNER, table) if self.pg else table

    def value(self, v, kind="B"):
        if v is None:
            return "NULL"
        if kind == "I":
            return str(v)
        if kind == "T":
            return "'" + v.replace("'", "''") + "'"
        return ("decode('%s', 'hex')" if self.pg else "X'%s'") % v.hex().upper()

    def hexa(self, column):
        c = self.name(column)
        if self.pg:
            return "coalesce(upper(encode(%s, 'hex')), 'NULL')" % c
        return "CASE WHEN %s IS NULL THEN 'NULL' ELSE hex(%s) END" % (c, c)

    def blob(self):
        return "BYTEA" if self.pg else "BLOB"


def create_sql(m, d):
    out = []
    if d.pg:
        out.append('CREATE SCHEMA "%s";' % OWNER)
    mapping_rows = {
        "RDBENTITYMAPPING": [(p, s, uid(0x01 + i), None, None, 0) for i, (p, s) in enumerate(m.packages)] +
                            [(e["name"], e["schema"], e["uuid"], e["table"], e["super"], 1) for e in m.entities],
        "RDBATTRMAPPING": m.attrs,
        "ADMINID": m.admin,
    }
    for table, columns in MAPPING_TABLES.items():
        kept = [(i, c, k) for i, (c, k) in enumerate(columns) if c not in m.dropped.get(table, [])]
        types = {"T": "VARCHAR(256)", "B": d.blob(), "I": "INTEGER"}
        out.append("CREATE TABLE %s (%s);" % (d.table(table), ", ".join("%s %s" % (c, types[k]) for _, c, k in kept)))
        for row in mapping_rows[table]:
            out.append("INSERT INTO %s (%s) VALUES (%s);" % (d.table(table), ", ".join(c for _, c, _ in kept),
                                                             ", ".join(d.value(row[i], k) for i, _, k in kept)))
    for table, columns in m.tables.items():
        out.append("CREATE TABLE %s (%s);" % (d.table(table), ", ".join("%s %s" % (d.name(c), d.blob()) for c in columns)))
        for row in m.rows[table]:
            names = [c for c in columns if row.get(c) is not None]
            out.append("INSERT INTO %s (%s) VALUES (%s);" % (d.table(table), ", ".join(d.name(c) for c in names),
                                                             ", ".join(d.value(row[c]) for c in names)))
    return "\n".join(out) + "\n"


def datadomain_columns(m, table):
    columns = m.tables[table]
    return [c for c in columns if c.endswith("_DD") or c in ("DATADOMAIN", "BASEDD", "OID#", "VALUE#", "CA")]


def check_sql(m, d):
    out = []
    for table in m.tables:
        for c in datadomain_columns(m, table):
            out.append("SELECT '%s', %s, '%s', %s FROM %s;" % (table, d.hexa("OID"), c, d.hexa(c), d.table(table)))
    if d.pg:
        out.append("SELECT 'LEFT', c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = '%s' AND c.relname LIKE 'rdbtmpddmigr%%';" % OWNER)
    else:
        out.append("SELECT 'LEFT', name FROM sqlite_master WHERE name LIKE 'RDBTMPDDMIGR%';")
    return "\n".join(out) + "\n"


def expected(m, mode):
    """The data-domain values after a run in `mode`, worked out from the model."""
    dd_of_metadata = {}
    bd_names = {oid: name for oid, name, void, bd in m.admin if bd is None}
    for oid, name, void, bd in m.admin:
        if bd is not None and bd in bd_names:
            dd_of_metadata[bd_names[bd]] = void
    dd_of_metadata.setdefault("GraphEditor", GRAPH_EDITOR_DD)
    package_of = {u: p for p, elements in m.dictionary.items() for u, _ in elements}
    kept = [e for e in m.entities if e["schema"] not in IGNORED_SCHEMAS]
    dd_of_type = {}
    for e in kept:
        package = package_of.get(e["uuid"])
        if package in dd_of_metadata:
            dd_of_type[e["uuid"]] = dd_of_metadata[package]

    # The pairs (type column, data-domain column) of each table the run updates.
    pairs = {}
    for table in dict.fromkeys(e["table"] for e in kept):
        found = []
        for e in kept:
            if e["table"] != table:
                continue
            inherited = {a for u, a, c, s in m.attrs if e["super"] is not None and u == e["super"] and
                         any(x["uuid"] == u and x["table"] == table for x in m.entities)}
            attrs = {a: c for u, a, c, s in m.attrs if u == e["uuid"] and a not in inherited}
            for a, c in attrs.items():
                if a.endswith("#") and a[:-1] + "_" in attrs:
                    found.append((attrs[a[:-1] + "_"], c))
        found.append(("TYPE", "DATADOMAIN"))
        if {"BASEOID", "BASETYPE", "BASEDD"} <= set(m.tables.get(table, [])):
            found.append(("BASETYPE", "BASEDD"))
        pairs[table] = found
    for table in dict.fromkeys(c for u, a, c, s in m.attrs
                               if (a.endswith("VIEW") or a.endswith(":Ext")) and s not in IGNORED_SCHEMAS):
        if {"VALUE", "TYPE", "VALUE#"} <= set(m.tables.get(table, [])):
            pairs[table] = [("OID$", "OID#"), ("TYPE", "VALUE#")]
        else:
            pairs[table] = [("OID$", "OID#")]

    lines = []
    for table in m.tables:
        for row in m.rows[table]:
            new = dict(row)
            for type_column, dd_column in pairs.get(table, []):
                target = dd_of_type.get(row.get(type_column))
                if mode == 0:
                    new[dd_column] = target
                elif mode == 1:
                    new[dd_column] = row.get(dd_column) if row.get(dd_column) is not None else target
                else:
                    new[dd_column] = None
            for c in datadomain_columns(m, table):
                v = new.get(c)
                lines.append("%s|%s|%s|%s" % (table, row["OID"].hex().upper(), c, "NULL" if v is None else v.hex().upper()))
    return "".join(line + "\n" for line in sorted(lines))


def main(argv):
    args = argv[1:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    out = args[0]
    small = "--small" in args
    m = small_model() if small else full_model()
    if "--variant" in args:
        VARIANTS[args[args.index("--variant") + 1]](m)
    os.makedirs(os.path.join(out, "dic"), exist_ok=True)
    files = {
        "sqlite.sql": create_sql(m, Dialect(False)),
        "pg.sql": create_sql(m, Dialect(True)),
        "check_sqlite.sql": check_sql(m, Dialect(False)),
        "check_pg.sql": check_sql(m, Dialect(True)),
    }
    for mode in (0, 1, 2):
        files["expected_mode%d.txt" % mode] = expected(m, mode)
    for package, elements in m.dictionary.items():
        files[os.path.join("dic", package + ".dic")] = "".join(
            "ELEMENT %s %s\n" % (u.hex().upper(), name) for u, name in elements)
    for name, text in files.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
