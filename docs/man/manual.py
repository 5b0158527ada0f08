#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# manual.py: the C library's manual made from its public headers, so that a function documented in
# its header is in the manual with no more work and the manual cannot drift from the header. Each
# public function has one block in its header, in this form:
#
#   /*! toeplitzName() :
#    *  What it does (any number of lines).
#    *  argument : in, what it is (its size, its bounds); more lines indented under the text.
#    *  Any further prose (threads, memory, the method and its reference).
#    * @return : the statuses, each one beginning a line with toeplitzStatus...
#    */
#   TOEPLITZ_API int toeplitzName(...);
#
# and "/* ---- Title ---- */" banners group the functions into sections.
#   manual.py page HEADER TEMPLATE OUTPUT   a section 3 page: TEMPLATE (roff) with @NAMES@,
#                                           @SYNOPSIS@ and @FUNCTIONS@ filled from HEADER
#   manual.py names HEADER                  the functions' names, one a line
#   manual.py table DOCUMENT HEADER...      checks the function table between the markers
#                                           "<!-- functions: begin -->" and "<!-- functions: end -->"
#                                           in DOCUMENT against the headers; with --write, writes it
import re
import sys

BLOCK = re.compile(r"/\*!\s*(\w+)\(\)\s*:[ \t]*\n(.*?)\*/\s*\n\s*(TOEPLITZ_API\b[^;]*;)", re.S)
BANNER = re.compile(r"/\* ---- (.*?) -+(?: \*/|\n(.*?)\*/)", re.S)
PROTOTYPE = re.compile(r"TOEPLITZ_API\s+(.*?)\b(\w+)\s*\((.*)\)\s*;", re.S)
SYNOPSIS_WIDTH = 72  # characters of a synopsis line, so that a page fits 80 columns


class Function:
    def __init__(self, name, body, prototype, section):
        self.name = name
        self.section = section
        match = PROTOTYPE.fullmatch(" ".join(prototype.split()))
        if not match or match.group(2) != name:
            raise SystemExit(f"manual.py: the block of {name}() is not followed by its prototype")
        self.returns = match.group(1).strip()
        self.parameters = []  # (type, name)
        text = match.group(3).strip()
        if text != "void":
            for parameter in text.split(","):
                found = re.fullmatch(r"(.*?)(\w+)", parameter.strip())
                self.parameters.append((found.group(1).strip(), found.group(2)))
        names = {p[1] for p in self.parameters}
        # The block's lines without their " * " margin; one leading blank is the block's own margin.
        lines = [re.sub(r"^\s*\* ?", "", line) for line in body.rstrip().split("\n")]
        self.summary, self.arguments, self.notes, self.statuses = [], [], [], []
        part = self.summary
        for line in lines:
            if line.startswith("@return"):
                part = self.statuses
                line = " " + line.split(":", 1)[1].strip()
            argument = re.match(r"^ (\w+)\s+: (.*)$", line)
            if part is not self.statuses and argument and argument.group(1) in names:
                self.arguments.append([argument.group(1), argument.group(2).strip()])
                part = self.arguments
                continue
            if part is self.arguments:
                if re.match(r"^ {2,}\S", line):
                    self.arguments[-1][1] += " " + line.strip()
                    continue
                part = self.notes
            if part is self.statuses:
                if line.strip().startswith("toeplitzStatus") or not self.statuses:
                    self.statuses.append(line.strip())
                else:
                    self.statuses[-1] += " " + line.strip()
            elif line.strip():
                part.append(line.strip())
        missing = names - {a[0] for a in self.arguments}
        if missing:
            raise SystemExit(f"manual.py: {name}() does not document {', '.join(sorted(missing))}")
        if not self.statuses and self.returns != "void":
            raise SystemExit(f"manual.py: {name}() has no @return")


def read_header(path):
    text = open(path, encoding="utf-8").read()
    sections = [(m.start(), m.group(1).strip(), " ".join((m.group(2) or "").replace("*", " ").split()))
                for m in BANNER.finditer(text)]
    functions = []
    for m in BLOCK.finditer(text):
        section = None
        for start, title, prose in sections:
            if start < m.start():
                section = (title, prose)
        functions.append(Function(m.group(1), m.group(2), m.group(3), section))
    if not functions:
        raise SystemExit(f"manual.py: {path} documents no function")
    return functions


# ---- roff ------------------------------------------------------------------------------------------


def roff(text):
    """Text for a roff line: backslashes and minus signs escaped, no request at the line's start."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def signature(function):
    sep = "" if function.returns.endswith("*") else " "
    return f"{function.returns}{sep}{function.name}("


def synopsis(function):
    """The prototype as .BI lines (bold types, italic argument names), wrapped under the "("."""
    head = signature(function)
    if not function.parameters:
        return [f'.B "{roff(head)}void);"']
    indent = " " * len(head)
    lines, pairs, width = [], [], len(head)
    for i, (kind, name) in enumerate(function.parameters):
        typed = kind if kind.endswith("*") else kind + " "
        tail = ");" if i == len(function.parameters) - 1 else ","
        piece = len(typed) + len(name) + len(tail) + 1
        if pairs and width + piece > SYNOPSIS_WIDTH:
            lines.append((pairs, ","))
            pairs, width = [], len(indent)
        lead = (head if not lines else indent) if not pairs else ", "
        pairs.append((lead + typed, name))
        width += piece
    lines.append((pairs, ");"))
    return [".BI" + "".join(f' "{roff(bold)}" {roff(name)}' for bold, name in pairs) + f" {tail}"
            for pairs, tail in lines]


def paragraphs(lines):
    """Prose lines as roff paragraphs: a line that opens with "Word:" (Threads:, Method: ...) starts one."""
    out = []
    for line in lines:
        if not out or re.match(r"^[A-Z][\w -]*:", line):
            out.append(".IP")
        out.append(roff(line))
    return out


def describe(function):
    out = [".TP", f".BR {function.name} ()"]
    out += [roff(line) for line in function.summary]
    if function.arguments:
        out.append(".RS")
        for name, text in function.arguments:
            out += [".TP", f".I {name}", roff(text)]
        out.append(".RE")
    out += paragraphs(function.notes)
    if function.statuses:
        out += [".IP", "Returns " + roff(function.statuses[0])]
        for status in function.statuses[1:]:
            out += [".br", roff(status)]
    return out


def page(header, template, output):
    functions = read_header(header)
    names = ", ".join(f.name for f in functions)
    lines, section = [], None
    for f in functions:
        if f.section != section and f.section is not None:
            section = f.section
            lines.append(f".SS {roff(section[0])}")
            if section[1]:
                lines += [".PP", roff(section[1])]
        lines += describe(f)
    synopsis_lines, section = [], None
    for f in functions:
        if f.section != section and synopsis_lines:
            synopsis_lines.append(".PP")
        section = f.section
        synopsis_lines += synopsis(f)
    text = open(template, encoding="utf-8").read()
    for key, value in (("@NAMES@", roff(names)), ("@SYNOPSIS@", "\n".join(synopsis_lines)),
                       ("@FUNCTIONS@", "\n".join(lines))):
        if key not in text:
            raise SystemExit(f"manual.py: {template} has no {key}")
        text = text.replace(key, value)
    open(output, "w", encoding="utf-8").write(text)


# ---- The guide's function table -------------------------------------------------------------------

BEGIN, END = "<!-- functions: begin -->", "<!-- functions: end -->"


def markdown(text):
    return text.replace("|", "\\|")


def size_of(text):
    """The size in an argument's text: what follows "in, " or "out, " up to the first , ; or :."""
    text = re.sub(r"^(in/out|in|out),\s*", "", text)
    return re.split(r"[,;:]", text, maxsplit=1)[0].rstrip(".")


def table(headers):
    rows = ["| Function | Computes | Arrays in; out | Statuses besides success and the checks |", "|---|---|---|---|"]
    for header in headers:
        for f in read_header(header):
            call = f"`{f.name}({', '.join(p[1] for p in f.parameters)})`"
            arrays = {"in": [], "out": []}
            pointers = {name for kind, name in f.parameters if kind.endswith("*")}
            for name, text in f.arguments:
                if name in pointers:
                    direction = "out" if text.startswith("out") else "in"
                    arrays[direction].append(f"{name} ({size_of(text)})")
            sizes = f"{', '.join(arrays['in']) or '—'}; {', '.join(arrays['out']) or '—'}"
            named = re.findall(r"toeplitzStatus\w+", " ".join(f.statuses))
            statuses = ", ".join(f"`{s}`" for s in dict.fromkeys(named) if s != "toeplitzStatusSuccess") or "—"
            rows.append(f"| {call} | {markdown(' '.join(f.summary))} | {markdown(sizes)} | {statuses} |")
    return "\n".join(rows) + "\n"


def check_table(document, headers, write):
    text = open(document, encoding="utf-8").read()
    if BEGIN not in text or END not in text:
        raise SystemExit(f"manual.py: {document} has no {BEGIN} ... {END}")
    before, rest = text.split(BEGIN, 1)
    current, after = rest.split(END, 1)
    wanted = "\n" + table(headers)
    if current == wanted:
        return 0
    if write:
        open(document, "w", encoding="utf-8").write(before + BEGIN + wanted + END + after)
        return 0
    sys.stderr.write(f"{document}: the function table differs from the headers' blocks; run\n"
                     f"  /usr/bin/python3 docs/man/manual.py table --write {document} {' '.join(headers)}\n")
    return 1


def main(argv):
    if len(argv) == 5 and argv[1] == "page":
        page(argv[2], argv[3], argv[4])
        return 0
    if len(argv) == 3 and argv[1] == "names":
        print("\n".join(f.name for f in read_header(argv[2])))
        return 0
    if len(argv) >= 4 and argv[1] == "table":
        write = argv[2] == "--write"
        args = argv[3:] if write else argv[2:]
        return check_table(args[0], args[1:], write)
    sys.stderr.write(__doc__ or "usage: manual.py page HEADER TEMPLATE OUTPUT | names HEADER | "
                     "table [--write] DOCUMENT HEADER...\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
