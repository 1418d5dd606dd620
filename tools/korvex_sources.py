"""Facts the tools read from korvex's sources, so that none of them is kept
twice: the kernel table, build constants, setting defaults, and the start of
the exponentiation as the class runs set it up."""

import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class SourceError(SystemExit):
    pass


def source(rel):
    with open(os.path.join(ROOT, rel)) as f:
        return f.read()


def define(text, name):
    m = re.search(r"#define %s (\d+)" % name, text)
    if not m:
        raise SourceError("%s not found" % name)
    return int(m.group(1))


def param(name):
    """A build constant of core/params.h."""
    return define(source("src/core/params.h"), name)


def setting_default(key):
    """A setting's default from the settings table (core/settings_table.h)."""
    m = re.search(r'\.key = "%s", \.fallback = (\d+),' % key, source("src/core/settings_table.h"))
    if not m:
        raise SourceError("the default of %s not found in settings_table.h" % key)
    return int(m.group(1))


def parse_kernel_table(text):
    """kernel_table.h -> list of rows (dicts by kernel_row's field names), in
    the table's order, ids as numbers. Fields are taken by the struct's
    declaration order, so a new column is read without a change here."""
    struct = re.search(r"struct kernel_row \{(.*?)\n\};", text, re.S)
    if not struct:
        raise SourceError("struct kernel_row not found in kernel_table.h")
    fields = []
    for line in struct.group(1).splitlines():
        line = re.sub(r"//.*", "", line).strip()
        m = re.match(r"(?:const\s+)?[\w:]+\s*\*?\s+([\w\s,]+);$", line)
        if m:
            fields += [f.strip() for f in m.group(1).split(",")]
    aliases = {}
    for m in re.finditer(r"constexpr (?:kernel_input|kernel_family) ([^;]+);", text):
        for part in m.group(1).split(","):
            a = re.match(r"\s*(\w+)\s*=\s*(?:\w+::)?(\w+)", part)
            if a:
                aliases[a.group(1)] = a.group(2)
    ids = {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(KERNEL_\w+)\s*=\s*(\d+)", text)}
    body = re.search(r"kRows\[\] = \{(.*?)\n\};", text, re.S)
    if not body:
        raise SourceError("kRows not found in kernel_table.h")
    rows = []
    for m in re.finditer(r"\{([^{}]*)\}", body.group(1)):
        values = [v.strip() for v in m.group(1).split(",")]
        if len(values) != len(fields):
            raise SourceError("a kernel row has %d values for %d fields: %s"
                              % (len(values), len(fields), m.group(1)))
        row = {}
        for f, v in zip(fields, values):
            v = aliases.get(v, v)
            if v.startswith('"'):
                v = v.strip('"')
            elif v in ("true", "false"):
                v = v == "true"
            elif re.match(r"^-?\d+$", v):
                v = int(v)
            elif v in ids:
                v = ids[v]
            row[f] = v
        rows.append(row)
    if not rows or sorted(r["id"] for r in rows) != list(range(1, len(rows) + 1)):
        raise SourceError("kernel_table.h: no rows found, or their ids are not 1..N")
    return rows


def kernel_rows():
    return parse_kernel_table(source("src/kernels/kernel_table.h"))


def starting_power(p, bit_min):
    """(t, e): the exponent's leading bits e >= max(20, bit_min) that the class
    run raises 2 to on the host, and t, the bits left for the kernel's loop."""
    t = 1
    while (1 << t) < p:
        t += 1
    t -= 1
    e = 1
    while (e < 20 or e < bit_min) and t > 0:
        t -= 1
        e = 2 * e + ((p >> t) & 1)
    return t, e
