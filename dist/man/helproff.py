#!/usr/bin/env python3
"""Manual pages and bash completion made from the programs' own help texts.

The build runs each program with --help (qtr also with `help COMMAND` for
every command its --help lists), so a manual page never says anything the
help does not, and a new command or option reaches the page and the
completion without an edit here.

  helproff.py man --program PROG --name NAME --section N --version V
                  [--date YYYY-MM-DD] [--head FILE] [--tail FILE]
                  [--commands] -o OUT
  helproff.py completion --program PROG --name NAME -o OUT

--head and --tail are roff fragments written by hand (NAME, DESCRIPTION,
FILES, SEE ALSO, ...) put before and after the generated sections.
--commands: PROG is a program with subcommands (qtr): the page gets a
COMMANDS section with every command's own help.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys


def run_help(program, args):
    """The help text of `program args`: its standard output, or its error
    output when it printed nothing on standard output."""
    env = dict(os.environ)
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    env["LC_ALL"] = "C.UTF-8"
    try:
        p = subprocess.run([program] + args, capture_output=True, timeout=60, env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.exit("helproff: cannot run %s %s: %s" % (program, " ".join(args), e))
    text = p.stdout if p.stdout.strip() else p.stderr
    if not text.strip():
        sys.exit("helproff: %s %s printed no help" % (program, " ".join(args)))
    return text.decode("utf-8")


# ---- roff ---------------------------------------------------------------------

def esc(text):
    """Text as roff prints it literally: backslashes, minus signs, and a
    control character at the start of a line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


ITEM = re.compile(r"^(\s+)(-\S.*?|\d+)(?:\s{2,}(\S.*))?$")


def is_item(line):
    """An option or status line: "  -o OUT   the file", "  2  usage error"."""
    m = ITEM.match(line)
    return m is not None and (m.group(3) is not None or m.group(2).startswith("-"))


def header_of(line):
    """A section title of a help text ("exit status:", "filter expressions
    (...):") as a manual page title, else None."""
    if not line or line[0] == " " or not line.rstrip().endswith(":"):
        return None
    words = re.sub(r"\s*\(.*\)", "", line.rstrip()[:-1]).strip()
    if not words or len(words.split()) > 3:
        return None
    return words.upper()


def render_block(lines, out, skip_help_item=False):
    """Renders help lines: paragraphs are filled, option and status lines
    become tagged paragraphs, other indented lines stay as they are."""
    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if not line.strip():
            i += 1
            continue
        if is_item(line):
            m = ITEM.match(line)
            base = len(m.group(1))
            tag, desc = m.group(2), [m.group(3)] if m.group(3) else []
            i += 1
            more = []
            while i < len(lines):
                nxt = lines[i].rstrip()
                if not nxt.strip() or indent_of(nxt) <= base:
                    break
                more.append(nxt)
                i += 1
            if skip_help_item and tag.startswith("-h, --help"):
                continue
            out.append(".TP")
            out.append(".B " + esc(tag))
            out.extend(esc(d) for d in desc)
            if more and len({indent_of(x) for x in more}) > 1:
                # A description laid out in levels keeps its layout.
                least = min(indent_of(x) for x in more)
                out.append(".nf")
                out.extend(esc(x[least:]) for x in more)
                out.append(".fi")
            else:
                out.extend(esc(x.strip()) for x in more)
            continue
        if line[0] != " ":
            out.append(".PP")
            while i < len(lines) and lines[i].strip() and lines[i][0] != " ":
                out.append(esc(lines[i].strip()))
                i += 1
            continue
        # Indented lines that are no list: kept as laid out.
        block = []
        while i < len(lines) and lines[i].strip() and not is_item(lines[i].rstrip()) and lines[i][0] == " ":
            block.append(lines[i].rstrip())
            i += 1
        least = min(indent_of(b) for b in block)
        out.append(".PP")
        out.append(".RS 4")
        out.append(".nf")
        out.extend(esc(b[least:]) for b in block)
        out.append(".fi")
        out.append(".RE")


def split_sections(text):
    """[(title or None, [lines])]: the help text cut at its section titles."""
    sections = [(None, [])]
    for line in text.splitlines():
        h = header_of(line)
        if h:
            sections.append((h, []))
            rest = re.search(r"\((.*)\)", line)
            if rest:
                sections[-1][1].append(rest.group(1))
                sections[-1][1].append("")
        else:
            sections[-1][1].append(line)
    return sections


def usage_lines(lines, name):
    """The usage lines ("usage: NAME ...") and the lines without them."""
    usages, rest = [], []
    for line in lines:
        m = re.match(r"^usage:\s+(.*)$", line.strip())
        if m and line[0] != " ":
            usages.append(m.group(1))
        else:
            rest.append(line)
    return usages, rest


def synopsis(usages, out):
    out.append(".SH SYNOPSIS")
    for k, u in enumerate(usages):
        if k:
            out.append(".br")
        prog, _, args = u.partition(" ")
        out.append(".B " + esc(prog))
        if args:
            out.append(esc(args))


def command_names(help_text, name):
    """The commands qtr --help lists ("  qtr rows FILE" lines), in order."""
    names = []
    for line in help_text.splitlines():
        m = re.match(r"^\s+%s\s+([a-z][a-z0-9-]*)\b" % re.escape(name), line)
        if m and m.group(1) != "help" and m.group(1) not in names:
            names.append(m.group(1))
    return names


def command_section(program, name, text, out):
    """Every command's own help (its usage lines, what it does, its options)."""
    names = command_names(text, name)
    out.append(".SH COMMANDS")
    for cmd in names:
        help_text = run_help(program, ["help", cmd])
        lines = help_text.splitlines()
        # The short status list and the pointer to --help close every
        # command's help; the page has the full list once.
        for k, line in enumerate(lines):
            if line.startswith("exit status:"):
                lines = lines[:k]
                break
        i = 0
        while i < len(lines):
            m = re.match(r"^usage:\s+(.*)$", lines[i])
            if not m:
                i += 1
                continue
            out.append(".SS \"" + esc(m.group(1)).replace('"', '\\(dq') + "\"")
            i += 1
            summary = []
            while i < len(lines) and lines[i].strip() and not lines[i].startswith("usage:"):
                summary.append(lines[i].strip())
                i += 1
            if summary:
                out.append(".PP")
                out.extend(esc(s) for s in summary)
            body = []
            while i < len(lines) and not lines[i].startswith("usage:"):
                body.append(lines[i])
                i += 1
            render_block(body, out, skip_help_item=True)
    return names


def other_entries(lines, name, names, out):
    """The entries of the command list that are no command of their own
    (qtr help COMMAND, qtr --version, ...), as tagged paragraphs."""
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^\s+%s\s+(\S+)" % re.escape(name), line)
        if not m:
            i += 1
            continue
        desc = []
        j = i + 1
        while j < len(lines) and lines[j].strip() and indent_of(lines[j]) > indent_of(line) and \
                not re.match(r"^\s+%s\s" % re.escape(name), lines[j]):
            desc.append(lines[j].strip())
            j += 1
        if m.group(1) not in names:
            out.append(".TP")
            out.append(".B " + esc(line.strip()))
            out.extend(esc(d) for d in desc)
        i = j


def man_page(a):
    text = run_help(a.program, ["--help"])
    date = a.date or datetime.datetime.fromtimestamp(
        int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or datetime.datetime.now().timestamp(),
        datetime.timezone.utc).strftime("%Y-%m-%d")
    out = ['.\\" Made by helproff.py from "%s --help"; edit the help text, not this page.' % a.name,
           '.TH %s %s %s "Varnolt %s" "Varnolt"' % (a.name.upper().replace("-", "\\-"), a.section, date, a.version)]
    sections = split_sections(text)
    usages, intro = usage_lines(sections[0][1], a.name)
    head = open(a.head, encoding="utf-8").read().rstrip("\n").splitlines() if a.head else []
    # The hand-written NAME comes first, then the synopsis of the help text,
    # then the rest of the hand-written part (DESCRIPTION, ...).
    split = next((k for k, l in enumerate(head) if k > 0 and l.startswith(".SH")), len(head))
    out.extend(head[:split])
    if usages:
        synopsis(usages, out)
    out.extend(head[split:])
    # The help's own words before its first option describe the program;
    # its options follow under OPTIONS.
    first = next((k for k, l in enumerate(intro) if is_item(l.rstrip())), len(intro))
    if any(l.strip() for l in intro[:first]):
        if not head[split:]:
            out.append(".SH DESCRIPTION")
        render_block(intro[:first], out)
    if first < len(intro):
        out.append(".SH OPTIONS")
        render_block(intro[first:], out)
    names = []
    for title, lines in sections[1:]:
        if a.commands and title == "COMMANDS":
            names = command_section(a.program, a.name, text, out)
            # The list of commands gives way to their sections above; what
            # follows it (qtr --version, options every command takes) stays.
            groups, cur = [], []
            for line in lines + [""]:
                if line.strip():
                    cur.append(line)
                elif cur:
                    groups.append(cur)
                    cur = []
            for g in groups:
                if re.match(r"^\s+%s\s" % re.escape(a.name), g[0]):
                    other_entries(g, a.name, names, out)
                else:
                    render_block(g, out)
            continue
        if title == "OPTIONS" or title is None:
            out.append(".SH OPTIONS")
        else:
            out.append(".SH \"%s\"" % esc(title))
        render_block(lines, out)
    if a.tail:
        out.extend(open(a.tail, encoding="utf-8").read().rstrip("\n").splitlines())
    write(a.output, "\n".join(out) + "\n")


# ---- bash completion -------------------------------------------------------------

def options_of(help_text):
    opts = []
    for line in help_text.splitlines():
        m = ITEM.match(line.rstrip())
        if not m or not m.group(2).startswith("-"):
            continue
        for tok in re.split(r"[ ,]+", m.group(2)):
            if re.match(r"^--?[A-Za-z0-9][A-Za-z0-9-]*$", tok):
                if tok not in opts:
                    opts.append(tok)
            elif not re.match(r"^[A-Z0-9_.|\[\]-]+$", tok):
                break  # the option's explanation begins
    # Options named only in the usage lines ("[--duration]").
    for u in re.findall(r"^usage:.*$", help_text, re.M):
        for o in re.findall(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)", u):
            if o not in opts:
                opts.append(o)
    return opts


def option_values(help_text):
    """Options whose usage names their values: "--format pcapng|jsonl"."""
    values = {}
    for u in re.findall(r"^usage:.*$", help_text, re.M):
        for o, v in re.findall(r"(--?[A-Za-z][A-Za-z0-9-]*)[ =]([a-z0-9]+(?:\|[a-z0-9]+)+)", u):
            values[o] = v.split("|")
    return values


def completion(a):
    text = run_help(a.program, ["--help"])
    names = command_names(text, a.name)
    fn = "_" + re.sub(r"\W", "_", a.name)
    cases, value_cases = [], []
    for cmd in names:
        h = run_help(a.program, ["help", cmd])
        opts = " ".join(options_of(h))
        cases.append("        %s) opts='%s' ;;" % (cmd, opts))
        for o, v in option_values(h).items():
            value_cases.append("        %s:%s) COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return 0 ;;"
                               % (cmd, o, " ".join(v)))
    global_opts = " ".join(o for o in ("--help", "--version") if o in text)
    script = """# bash completion of %(name)s: made by helproff.py from "%(name)s --help"
# and "%(name)s help COMMAND"; commands, their options, and file names.
%(fn)s()
{
    local cur prev cmd opts i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands='%(commands)s'
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands help %(globals)s" -- "$cur"))
        return 0
    fi
    cmd=${COMP_WORDS[1]}
    if [ "$cmd" = help ]; then
        [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi
    case "$cmd" in
%(cases)s
        *) opts='' ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts --help" -- "$cur"))
        return 0
    fi
    case "$cmd:$prev" in
%(values)s
        *:--dir) COMPREPLY=($(compgen -d -- "$cur")); return 0 ;;
    esac
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}
complete -F %(fn)s %(name)s
""" % {"name": a.name, "fn": fn, "commands": " ".join(names), "globals": global_opts,
       "cases": "\n".join(cases), "values": "\n".join(value_cases)}
    write(a.output, script)


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description="manual pages and bash completion from help texts")
    p.add_argument("what", choices=["man", "completion"])
    p.add_argument("--program", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--section", default="1")
    p.add_argument("--version", default="")
    p.add_argument("--date", default="")
    p.add_argument("--head")
    p.add_argument("--tail")
    p.add_argument("--commands", action="store_true")
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()
    if a.what == "man":
        man_page(a)
    else:
        completion(a)


if __name__ == "__main__":
    main()
