"""Writes the case table of core/text from the running interpreter.

    python case_table.py OUT

The build runs this with the Python the package is built for, so the table is
that host's own: str.lower() and str.upper() of every code point (full
mappings, up to three code points), and the two properties str.lower() reads
for a capital sigma (cased, case-ignorable). CPython does not export those two
properties; they are read off its own lower-casing of probe texts:
  "<c>Σ".lower() ends in final sigma  iff c is cased and not case-ignorable,
  "A<c>Σ".lower() ends in final sigma iff c is case-ignorable or cased.
Only the three-way class (case-ignorable / cased / neither) matters to the
sigma rule, and the two probes give exactly that.

Layout: a two-stage table from a code point to a record number; a record is
(flags, lower, upper) where lower/upper is a delta to add, or with the
matching EXT flag an index into a list of [count, code points...].
"""
import sys
import unicodedata

SHIFT = 7
BLOCK = 1 << SHIFT
CASED, IGNORABLE, LOWER_EXT, UPPER_EXT = 1, 2, 4, 8
FINAL = "\u03c2"


def char_class(ch):
    if (ch + "\u03a3").lower()[-1] == FINAL:
        return CASED
    if ("A" + ch + "\u03a3").lower()[-1] == FINAL:
        return IGNORABLE
    return 0


def main(out_path):
    ext = [0]  # index 0 is never used, so 0 never names an extension
    ext_index = {}

    def mapping(cp, mapped, ext_flag):
        if len(mapped) == 1:
            return 0, ord(mapped) - cp
        key = tuple(map(ord, mapped))
        if key not in ext_index:
            ext_index[key] = len(ext)
            ext.extend((len(key),) + key)
        return ext_flag, ext_index[key]

    records = {}
    record_list = []
    per_cp = []
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        flags = char_class(ch)
        f1, lower = mapping(cp, ch.lower(), LOWER_EXT)
        f2, upper = mapping(cp, ch.upper(), UPPER_EXT)
        rec = (flags | f1 | f2, lower, upper)
        if rec not in records:
            records[rec] = len(record_list)
            record_list.append(rec)
        per_cp.append(records[rec])

    blocks = {}
    block_list = []
    index1 = []
    for start in range(0, len(per_cp), BLOCK):
        block = tuple(per_cp[start:start + BLOCK])
        if block not in blocks:
            blocks[block] = len(block_list)
            block_list.append(block)
        index1.append(blocks[block])

    assert len(record_list) < 1 << 16 and len(block_list) < 1 << 16

    def rows(values, per_line=24):
        values = list(values)
        for k in range(0, len(values), per_line):
            yield "    " + ", ".join(map(str, values[k:k + per_line])) + ","

    lines = [
        "// Generated at build time by case_table.py from the host's Unicode database. Do not edit.",
        f'constexpr const char* kCaseTableUnicodeVersion = "{unicodedata.unidata_version}";',
        f"constexpr int kCaseShift = {SHIFT};",
        f"constexpr uint8_t kCased = {CASED}, kCaseIgnorable = {IGNORABLE}, "
        f"kLowerExt = {LOWER_EXT}, kUpperExt = {UPPER_EXT};",
        "struct CaseRecord { uint8_t flags; int32_t lower; int32_t upper; };",
        f"constexpr CaseRecord kCaseRecords[{len(record_list)}] = {{",
    ]
    lines += [f"    {{{f}, {lo}, {up}}}," for f, lo, up in record_list]
    lines += ["};", f"constexpr uint16_t kCaseIndex1[{len(index1)}] = {{"]
    lines += rows(index1)
    lines += ["};", f"constexpr uint16_t kCaseIndex2[{len(block_list) * BLOCK}] = {{"]
    lines += rows(v for block in block_list for v in block)
    lines += ["};", f"constexpr char32_t kCaseExt[{len(ext)}] = {{"]
    lines += rows(ext)
    lines += ["};", ""]
    text = "\n".join(lines)
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1])
