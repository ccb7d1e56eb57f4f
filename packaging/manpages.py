#!/usr/bin/env python3
"""Writes the manual pages from doc/configuration.md.

    manpages.py CONFIGURATION.md VERSION OUTDIR

ostrelctl(8) is the section "Checking, starting, reloading" and the sections
after it up to "Files"; each file of the table under "Files" gets a page of
section 5 with its row and, when the reference has a subsection whose title
names the file, that subsection. The reference is the one source: the pages
say nothing it does not.

Only the Markdown that the reference uses is understood: headings,
paragraphs, "- " lists, code blocks indented by four blanks, tables and
`code` in running text.
"""
import os
import re
import sys

# Sections of the reference that make up ostrelctl(8), from the first up to
# (not including) the one named last.
CTL_FIRST = "Checking, starting, reloading"
CTL_END = "Files"
# Rows of the file table that are no configuration file.
NOT_FILES = {"logfile"}


def escape(text):
    """Roff text: backslashes kept, a leading dot or quote made harmless."""
    text = text.replace("\\", "\\e")
    return text


def inline(text):
    """`code` in bold; everything escaped."""
    out = []
    for i, part in enumerate(text.split("`")):
        part = escape(part)
        out.append("\\fB" + part + "\\fR" if i % 2 else part)
    line = "".join(out)
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def table_cells(line):
    """The cells of a table row; "\\|" is a bar inside a cell."""
    cells = re.split(r"(?<!\\)\|", line.strip().strip("|"))
    return [c.strip().replace("\\|", "|") for c in cells]


def render(lines):
    """Roff for the Markdown lines of one section body."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        if line.startswith("    "):
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            out += [".PP", ".RS 4", ".nf"]
            for b in block:
                b = escape(b)
                out.append("\\&" + b if b.startswith((".", "'")) else b)
            out += [".fi", ".RE"]
            continue
        if line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(table_cells(lines[i]))
                i += 1
            header, body = rows[0], [r for r in rows[1:] if not all(re.fullmatch(r"-+", c) for c in r)]
            for row in body:
                out += [".TP", inline(row[0])]
                parts = []
                for name, cell in zip(header[1:], row[1:]):
                    if cell:
                        parts.append(inline(name) + ": " + inline(cell))
                out.append("; ".join(parts) if parts else "")
            continue
        if line.startswith("- "):
            while i < len(lines) and lines[i].startswith("- "):
                item = [lines[i][2:].strip()]
                i += 1
                while i < len(lines) and lines[i].startswith("  ") and not lines[i].startswith("    "):
                    item.append(lines[i].strip())
                    i += 1
                out += [".IP \\(bu 2", inline(" ".join(item))]
            continue
        para = []
        while (i < len(lines) and lines[i].strip() and not lines[i].startswith(("    ", "|", "- "))):
            para.append(lines[i].strip())
            i += 1
        out += [".PP", inline(" ".join(para))]
    return out


def sections(text):
    """(level, title, body lines) for every heading of the reference."""
    result = []
    level, title, body = 0, "", []
    for line in text.split("\n"):
        m = re.match(r"(#+) (.*)", line)
        if m:
            result.append((level, title, body))
            level, title, body = len(m.group(1)), m.group(2).strip(), []
        else:
            body.append(line)
    result.append((level, title, body))
    return result


def header(name, section, version, summary):
    return [
        '.TH "%s" "%s" "" "Ostrel %s" "Ostrel"' % (name.upper(), section, version),
        ".SH NAME",
        "%s \\- %s" % (escape(name), inline(summary)),
    ]


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: manpages.py CONFIGURATION.md VERSION OUTDIR\n")
        return 2
    source, version, outdir = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    parts = sections(text)
    titles = [t for _, t, _ in parts]
    if CTL_FIRST not in titles or CTL_END not in titles:
        sys.stderr.write("manpages.py: %s lacks the section %r or %r\n" % (source, CTL_FIRST, CTL_END))
        return 1
    os.makedirs(os.path.join(outdir, "man5"), exist_ok=True)
    os.makedirs(os.path.join(outdir, "man8"), exist_ok=True)

    # The files, from the table under "Files".
    files = []
    body = parts[titles.index(CTL_END)][2]
    rows = [table_cells(l) for l in body if l.startswith("|")]
    head, rows = rows[0], [r for r in rows[1:] if not all(re.fullmatch(r"-+", c) for c in r)]
    for row in rows:
        m = re.match(r"`([^`]+)`(.*)", row[0])
        if not m or m.group(1) in NOT_FILES:
            continue
        files.append((m.group(1), m.group(2).strip(), row))
    see_files = ", ".join("\\fB%s\\fR(5)" % escape(n) for n, _, _ in files)

    # ostrelctl(8).
    page = header("ostrelctl", "8", version,
                  "check, start, stop and reload the programs of the Ostrel firewall")
    page += [".SH DESCRIPTION"]
    first, end = titles.index(CTL_FIRST), titles.index(CTL_END)
    for level, title, lines in parts[first:end]:
        if title != CTL_FIRST:
            page.append((".SH " if level <= 2 else ".SS ") + inline(title))
        page += render(lines)
    page += [".SH SEE ALSO", see_files]
    with open(os.path.join(outdir, "man8", "ostrelctl.8"), "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")

    # One page a file.
    for name, note, row in files:
        page = header(name, "5", version, "configuration file of the Ostrel firewall")
        page += [".SH DESCRIPTION",
                 ".PP",
                 inline("`%s` lives in `$OSTREL_ROOT/Velmor/Ostrel/sg/`%s." % (name, " " + note if note else ""))]
        for label, cell in zip(head[1:], row[1:]):
            if cell:
                page += [".TP", inline(label), inline(cell)]
        for level, title, lines in parts:
            if level >= 3 and re.search(r"`%s`" % re.escape(name), title):
                page += [".SH " + inline(title)] + render(lines)
        page += [".SH SEE ALSO", "\\fBostrelctl\\fR(8)"]
        with open(os.path.join(outdir, "man5", name + ".5"), "w", encoding="utf-8") as f:
            f.write("\n".join(page) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
