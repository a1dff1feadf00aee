#!/usr/bin/env python3
"""Keeps each fault class's raw primitives inside their owners.

Reads every C++ file below <root>/src and reports each call of a raw
primitive (removing a file, writing one, reading or listing one, starting a
program, handing a string's bytes to a C library as a NUL-ended text,
decoding a peer's bytes, setting signals) that is neither in an owner file of
its class nor an allowed call site of the table (scripts/owners.toml):

    path:line: <class>: <what was called>; use <owner>

Exit status 0 with one summary line when there is none, 1 otherwise, 2 when
the table cannot be read. Allowed entries that match nothing any more are
printed as notes and do not fail the check (someone routed the call).

Usage: python3 scripts/check_owners.py [--root DIR] [--table FILE] [--counts]
The root is DIR, else the current folder when it holds a src/ folder, else
the checkout this script belongs to. The table is FILE, else the root's
scripts/owners.toml, else the one beside this script.

The scan reads text, not a compiler's tree: comments, string literals and
#include lines are blanked first (a marker comment is read before that);
calls are found by name with their qualification judged (`.x(` and `->x(`
are member calls, `Other::x(` another namespace's function, a name after a
type is a declaration), and arguments are read with their parentheses
balanced, so a call over several lines is one call.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".c", ".h", ".hpp", ".hh", ".hxx", ".ipp", ".inc", ".inl"}

# The namespaces whose functions and types the std::filesystem primitives
# name; a file's `namespace X = <one of them>;` adds X (aliases are gathered
# from the whole tree, as a header's alias reaches every includer).
FS_NAMESPACES = {"std::filesystem", "std::experimental::filesystem", "boost::filesystem", "std::__fs::filesystem"}
# Type names of the JSON library; `using X = <one of them>;` adds X.
JSON_TYPES = {"json", "ordered_json", "basic_json"}

# Keywords after which a name followed by "(" is an expression, not a declaration.
EXPRESSION_KEYWORDS = {
    "return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do", "not", "and", "or",
    "new", "delete", "sizeof", "decltype", "noexcept", "if", "while", "for", "switch", "typeid",
}

IDENT = r"[A-Za-z_]\w*"


# ---------------------------------------------------------------- the table

@dataclass
class Primitive:
    cls: str
    name: str                  # canonical name, what allowed entries name
    kind: str                  # function | fs_function | type | fs_type | json_static | literal | text_into
    pattern: re.Pattern        # the identifier (full match)
    args: set[int] | None = None
    arg_contains: str | None = None
    flags: str | None = None   # "reads" | "writes": open/openat/fopen judged by their flags
    flags_arg: int = 1
    flags_style: str = "open"  # "open" (O_ constants) | "fopen" (a mode text)
    namespaces: list[str] = field(default_factory=list)  # a type's namespaces besides std


@dataclass
class Allowed:
    cls: str
    path: str
    calls: dict[str, int | None]  # primitive -> the most calls of it allowed in the file (None: any number)
    reason: str
    used: dict[str, int] = field(default_factory=dict)


@dataclass
class ClassInfo:
    key: str
    owner: str
    owner_files: list[str]
    primitives: list[Primitive] = field(default_factory=list)


def load_table(path: Path) -> tuple[dict[str, ClassInfo], list[Allowed]]:
    with open(path, "rb") as f:
        data = tomllib.load(f)
    classes: dict[str, ClassInfo] = {}
    for key, c in data.get("classes", {}).items():
        info = ClassInfo(key, c["owner"], list(c.get("owner_files", [])))
        for p in c.get("primitives", []):
            name = p["name"]
            ident = p.get("pattern") or name.split("::")[-1]
            info.primitives.append(Primitive(
                cls=key, name=name, kind=p.get("kind", "function"),
                pattern=re.compile(ident),
                args=set(p["args"]) if "args" in p else None,
                arg_contains=p.get("arg_contains"),
                flags=p.get("flags"), flags_arg=p.get("flags_arg", 1),
                flags_style=p.get("flags_style", "open"),
                namespaces=list(p.get("namespaces", []))))
        classes[key] = info
    allowed = []
    for cls, entries in data.get("allowed", {}).items():
        if cls not in classes:
            raise ValueError(f"allowed entries for an unknown class {cls!r}")
        known = {p.name for p in classes[cls].primitives}
        for path, a in entries.items():
            calls = a.get("calls")
            if isinstance(calls, list):
                calls = {c: None for c in calls}
            if not isinstance(calls, dict) or not calls:
                raise ValueError(f"allowed entry {path} ({cls}) names no calls")
            for call, limit in calls.items():
                if call not in known:
                    raise ValueError(f"allowed entry {path} names {call!r}, not a primitive of {cls}")
                if limit is not None and (not isinstance(limit, int) or limit < 1):
                    raise ValueError(f"allowed entry {path} ({cls}: {call}) needs a positive count")
            if not str(a.get("reason", "")).strip():
                raise ValueError(f"allowed entry {path} ({cls}) gives no reason")
            allowed.append(Allowed(cls, path, dict(calls), a["reason"]))
    return classes, allowed


# ------------------------------------------------------- reading the source

TOKEN_RE = re.compile(r"""
    (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?(?:\*/|\Z))
  | (?P<raw>(?<!\w)(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<number>(?<![\w.])\.?\d(?:[\w.]|'(?=\w))*)
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<include>^[ \t]*\#[ \t]*include\b[^\n]*)
""", re.S | re.M | re.X)


def blank(text: str) -> tuple[str, dict[int, str]]:
    """The text with comments, literals' contents and #include lines made
    blanks (newlines and lengths kept, so offsets and lines stay), and each
    line's comment text (for markers)."""
    out: list[str] = []
    comments: dict[int, str] = {}
    pos = 0
    line = 1
    for m in TOKEN_RE.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind == "number":
            continue
        a, b = m.start(), m.end()
        out.append(text[pos:a])
        line += text.count("\n", pos, a)
        body = m.group(0)
        if kind in ("line_comment", "block_comment"):
            for k, part in enumerate(body.split("\n")):
                comments[line + k] = comments.get(line + k, "") + part
            out.append(re.sub(r"[^\n]", " ", body))
        elif kind == "include":
            out.append(" " * len(body))
        else:
            # keep the quotes (and a raw string's prefix), blank the contents
            q = body.index(body[-1])
            inner = body[q + 1:-1]
            out.append(body[:q + 1] + re.sub(r"[^\n]", " ", inner) + body[-1])
        line += body.count("\n")
        pos = b
    out.append(text[pos:])
    return "".join(out), comments


def matching_paren(masked: str, open_at: int) -> int:
    """Offset of the ')' closing the '(' at open_at (len when unbalanced)."""
    depth = 0
    for k in range(open_at, len(masked)):
        ch = masked[k]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                return k
    return len(masked)


def split_args(inner: str) -> list[str]:
    """Top-level arguments of a call's text between its parentheses."""
    parts, depth, start = [], 0, 0
    for k, ch in enumerate(inner):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(inner[start:k])
            start = k + 1
    parts.append(inner[start:])
    if len(parts) == 1 and not parts[0].strip():
        return []
    return parts


def qualifier_before(masked: str, start: int) -> tuple[str, str]:
    """(qualifier, what precedes it) for the name at `start`: qualifier is
    e.g. "std::filesystem", "" (none) or "::" (global); what precedes is the
    previous significant text (for member access and declarations)."""
    k = start
    # walk back over "ident ::" pairs
    qual_parts: list[str] = []
    global_q = False
    while True:
        j = k
        while j > 0 and masked[j - 1] in " \t\n":
            j -= 1
        if masked[j - 2:j] == "::":
            j2 = j - 2
            while j2 > 0 and masked[j2 - 1] in " \t\n":
                j2 -= 1
            m = re.search(IDENT + r"$", masked[max(0, j2 - 200):j2])
            if m and (j2 - len(m.group(0)) == 0 or not masked[j2 - len(m.group(0)) - 1].isalnum()):
                qual_parts.insert(0, m.group(0))
                k = j2 - len(m.group(0))
                continue
            if masked[j2 - 1:j2] == ">":
                # Type<...>::name: the template's name qualifies
                depth, t = 0, j2 - 1
                while t >= 0:
                    if masked[t] == ">":
                        depth += 1
                    elif masked[t] == "<":
                        depth -= 1
                        if depth == 0:
                            break
                    t -= 1
                m = re.search(IDENT + r"\s*$", masked[max(0, t - 200):max(t, 0)])
                if t > 0 and m:
                    qual_parts.insert(0, m.group(0).strip())
                    k = t - len(m.group(0))
                    continue
                qual_parts.insert(0, "?")
                k = j2
                break
            global_q = True
            k = j2
            break
        break
    qual = "::".join(qual_parts)
    if global_q:
        qual = "::" + qual if qual else "::"
    j = k
    while j > 0 and masked[j - 1] in " \t\n":
        j -= 1
    before = masked[max(0, j - 80):j]
    return qual, before


def normal_qual(qual: str) -> str:
    return qual[2:] if qual.startswith("::") and qual != "::" else qual


def is_member(before: str) -> bool:
    return before.endswith(".") or before.endswith("->")


def is_declaration(before: str) -> bool:
    """Whether a name followed by "(" is being declared (a type or a
    declarator precedes it) rather than called."""
    b = before.rstrip()
    if not b:
        return False
    if b.endswith("~"):
        return True
    m = re.search(IDENT + r"$", b)
    if m:
        return m.group(0) not in EXPRESSION_KEYWORDS
    if b.endswith(">") and not b.endswith("->"):
        return True  # a template type before the name (a shift into a call is not written here)
    if (b.endswith("*") or b.endswith("&")) and not b.endswith("&&"):
        rest = b[:-1].rstrip()
        m = re.search(IDENT + r"$", rest)
        if (m and m.group(0) not in EXPRESSION_KEYWORDS) or rest.endswith(">") or rest.endswith("*") or rest.endswith("&"):
            return True
    return False


@dataclass
class Hit:
    cls: str
    prim: Primitive
    path: str
    line: int
    what: str


class Scanner:
    def __init__(self, classes: dict[str, ClassInfo], aliases: dict[str, set[str]], json_types: set[str]):
        self.classes = classes
        self.aliases = aliases
        self.json_types = json_types
        # C functions first: an unqualified `rename(a, b)` is named as spelled,
        # the std::filesystem function only when the C one cannot be meant
        self.prims = sorted((p for c in classes.values() for p in c.primitives), key=lambda p: p.kind != "function")
        names = []
        for p in self.prims:
            if p.kind in ("literal", "text_into"):
                continue
            names.append(p.pattern.pattern)
        self.name_re = re.compile(r"\b(" + "|".join(f"(?:{n})" for n in names) + r")\b")
        texts = [p for p in self.prims if p.kind == "text_into"]
        self.text_prims = texts
        self.text_call_re = re.compile(r"\b(" + "|".join(f"(?:{p.pattern.pattern})" for p in texts) + r")\s*\(")

    def names(self, qual: str) -> set[str]:
        return resolve(qual, self.aliases)

    def fs_qualified(self, qual: str) -> bool:
        return bool(self.names(qual) & FS_NAMESPACES)

    def scan(self, rel: str, text: str, blanked: tuple[str, dict[int, str]] | None = None) -> list[Hit]:
        masked, comments = blanked or blank(text)
        # a name the file gives a lambda of its own (`auto copy = [&](...)`)
        # is that lambda where it is called unqualified
        local_lambdas = set(re.findall(r"\bauto\s+(" + IDENT + r")\s*=\s*\[", masked))
        # the file's own flag constants (`constexpr int kDirFlags = O_RDONLY | ...;`)
        # are read where a call names them
        self.flag_constants = {
            m.group(1): m.group(2)
            for m in re.finditer(r"\bconstexpr\s+(?:int|auto|unsigned)\s+(" + IDENT + r")\s*=\s*([^;]*\bO_[A-Z]\w*[^;]*);",
                                 masked)}
        line_starts = [0]
        for m in re.finditer("\n", masked):
            line_starts.append(m.end())

        def line_of(off: int) -> int:
            lo, hi = 0, len(line_starts) - 1
            while lo < hi:
                mid = (lo + hi + 1) // 2
                if line_starts[mid] <= off:
                    lo = mid
                else:
                    hi = mid - 1
            return lo + 1

        # using-declarations name a primitive without calling it; the calls
        # they allow unqualified are read as calls anyway
        using_lines = set()
        for m in re.finditer(r"\busing\s+(namespace\s+)?([\w:\s]+?)\s*;", masked):
            using_lines.add(line_of(m.start()))
        for m in re.finditer(r"\bnamespace\s+\w+\s*=\s*[\w:\s]+;", masked):
            using_lines.add(line_of(m.start()))

        hits: list[Hit] = []
        seen: set[int] = set()
        for m in self.name_re.finditer(masked):
            ident = m.group(1)
            start = m.start(1)
            line = line_of(start)
            if line in using_lines:
                continue
            after = m.end(1)
            k = after
            while k < len(masked) and masked[k] in " \t\n":
                k += 1
            called = k < len(masked) and masked[k] == "("
            qual, before = qualifier_before(masked, start)
            member = is_member(before) and not qual
            if not qual and called and (ident in local_lambdas or re.search(r"\bco_await\s*$", before)):
                continue  # the file's own lambda; or an awaitable, which no raw primitive is
            for p in self.prims:
                if p.kind in ("literal", "text_into") or not p.pattern.fullmatch(ident):
                    continue
                what = self.judge(p, ident, qual, before, member, called, masked, text, k)
                if what is None:
                    continue
                if start in seen:
                    break
                seen.add(start)
                cls = p.cls
                if p.flags and what.startswith("?"):
                    # flags the text cannot tell: a marker decides, else it counts as a write
                    mark = comments.get(line, "") + comments.get(line - 1, "")
                    mm = re.search(r"owners:\s*(reads|writes)", mark)
                    wanted = mm.group(1) if mm else "writes"
                    if wanted != p.flags:
                        seen.discard(start)
                        continue
                    what = what[1:] if mm else what[1:] + " (flags not readable here: mark the call"\
                        " with a comment `owners: reads` or `owners: writes`)"
                hits.append(Hit(cls, p, rel, line, what))
                break
        for p in self.prims:
            if p.kind == "literal":
                for m in re.finditer(r'"\s*' + p.pattern.pattern + r"\b", masked):
                    hits.append(Hit(p.cls, p, rel, line_of(m.start()), '"..."' + p.name))
        hits.extend(self.scan_texts(rel, masked, line_of))
        return hits

    def judge(self, p, ident, qual, before, member, called, masked, text, paren):
        """What the occurrence of `ident` calls when it is the primitive `p`
        (as the report shows it), else None. `paren` is where a call's "(" is."""
        nq = normal_qual(qual)
        if p.kind == "text_into":
            return None  # read by scan_texts
        if p.kind in ("function", "fs_function"):
            if member:
                return None
            if not called:
                # the function named as a value (`&::unlink`, `fs::remove`
                # handed on): a call elsewhere, under another name. Unqualified
                # names are too often variables (`link`, `open`) to judge.
                if not qual or qual.endswith("?"):
                    return None
                if re.match(r"\s*(::|\.|->)", masked[paren:paren + 3]):
                    return None  # a namespace, class or object of that name, not the function
            if p.kind == "function":
                if nq not in ("", "std") and qual != "::":
                    return None
            else:
                if nq and qual != "::" and not self.fs_qualified(qual):
                    return None
                if qual == "::":
                    return None
            if not qual and is_declaration(before):
                return None
            spelled = (qual + "::" if qual and qual != "::" else qual) + ident
            if not called:
                return spelled + " (named, not called)"
            close = matching_paren(masked, paren)
            args = split_args(masked[paren + 1:close])
            if p.args is not None and len(args) not in p.args:
                return None
            if p.arg_contains is not None:
                if not any(re.search(r"\b" + re.escape(p.arg_contains) + r"\b", a) for a in args):
                    return None
                return f"{spelled}({p.arg_contains})"
            if p.flags:
                return self.judge_flags(p, spelled, args, text, paren, close)
            return spelled
        if p.kind in ("type", "fs_type"):
            if member:
                return None
            if p.kind == "type" and nq not in ("", "std") and not (self.names(qual) & set(p.namespaces)):
                return None
            if p.kind == "fs_type" and nq and not self.fs_qualified(qual):
                return None
            if qual == "::":
                return None
            return (qual + "::" if qual else "") + ident
        if p.kind == "json_static":
            if not called or member:
                return None
            last = nq.split("::")[-1] if nq else ""
            if last not in self.json_types:
                return None
            return f"{nq}::{ident}"
        return None

    def judge_flags(self, p, spelled, args, text, paren, close):
        """'?'-prefixed when the flags cannot be read from the text."""
        raw_args = split_args(text[paren + 1:close])
        idx = p.flags_arg
        if p.flags_style == "open":
            masked_args = args
            if len(masked_args) <= idx:
                return None
            flags = re.sub(IDENT, lambda m: "(" + self.flag_constants[m.group(0)] + ")"
                           if m.group(0) in self.flag_constants else m.group(0), masked_args[idx])
            consts = set(re.findall(r"\bO_[A-Z0-9_]+\b", flags))
            if not consts:
                return f"?{spelled}"
            writes = bool(consts & {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC", "O_APPEND", "O_TMPFILE"})
            # a flag read from elsewhere beside the constants (`flags | O_CLOEXEC`)
            rest = re.sub(r"\bO_[A-Z0-9_]+\b|[|()\s]|static_cast<\s*int\s*>", "", flags)
            if rest and not writes:
                return f"?{spelled}"
            mode = "writes" if writes else "reads"
            shown = "|".join(sorted(consts))
            return f"{spelled}({shown})" if mode == p.flags else None
        # fopen: the mode is a literal ("r", "wb", "a+") or not readable
        if len(raw_args) <= idx:
            return None
        mtext = raw_args[idx].strip()
        mm = re.fullmatch(r'"([^"]*)"', mtext)
        if not mm:
            return f"?{spelled}"
        mode = "writes" if re.search(r"[wa+]", mm.group(1)) else "reads"
        return f'{spelled}("{mm.group(1)}")' if mode == p.flags else None

    def scan_texts(self, rel, masked, line_of):
        hits: dict[int, Hit] = {}  # by offset: a call inside another call's arguments is the one named
        if not self.text_prims:
            return []
        for m in self.text_call_re.finditer(masked):
            name = m.group(1)
            before = masked[max(0, m.start() - 80):m.start()].rstrip()
            if before.endswith("::"):
                before = before[:-2].rstrip()
                if re.search(r"\w$", before):
                    continue  # another namespace's function of that name
            if is_member(before) or is_declaration(before):
                continue
            p = next(p for p in self.text_prims if p.pattern.fullmatch(name))
            paren = m.end() - 1
            close = matching_paren(masked, paren)
            inner = masked[paren + 1:close]
            for t in re.finditer(r"(\.|->)\s*(c_str|data)\s*\(\s*\)", inner):
                recv = receiver(inner, t.start())
                # handed with its length: the library reads no NUL end
                if recv and re.search(re.escape(recv) + r"\s*(\.|->)\s*(size|length)\s*\(\s*\)", inner):
                    continue
                if recv and re.search(r"\b(std::)?(size|ssize)\s*\(\s*" + re.escape(recv) + r"\s*\)", inner):
                    continue
                off = paren + 1 + t.start()
                hits[off] = Hit(p.cls, p, rel, line_of(off), f"{recv}.{t.group(2)}() into {name}")
        return list(hits.values())


def receiver(inner: str, dot: int) -> str:
    """The expression before `.c_str()` at `dot`: names, members, calls and
    subscripts (`a.b->c[i].name()`), compacted."""
    k = dot
    while k > 0:
        ch = inner[k - 1]
        if ch.isalnum() or ch == "_" or ch in " \t\n":
            k -= 1
        elif ch == ":" and inner[k - 2:k] == "::":
            k -= 2
        elif ch == "." or (ch == ">" and inner[k - 2:k] == "->"):
            k -= 1 if ch == "." else 2
        elif ch in ")]":
            depth, j = 0, k - 1
            while j >= 0:
                if inner[j] in ")]":
                    depth += 1
                elif inner[j] in "([":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            k = max(j, 0)
        else:
            break
    return re.sub(r"\s+", "", inner[k:dot])


# ------------------------------------------------------------------ driving

def source_files(src: Path):
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if Path(name).suffix in SOURCE_SUFFIXES:
                yield Path(dirpath) / name


def gather_aliases(texts: dict[str, str]) -> tuple[dict[str, set[str]], set[str]]:
    """Namespace aliases of the whole tree (alias -> the namespaces it names,
    resolved through other aliases) and the names of the JSON library's types
    (its own and every alias of one)."""
    alias_defs = []
    type_defs = []
    for masked in texts.values():
        for m in re.finditer(r"\bnamespace\s+(\w+)\s*=\s*([\w:\s]+?)\s*;", masked):
            alias_defs.append((m.group(1), re.sub(r"\s+", "", m.group(2)).lstrip(":")))
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*([\w:\s<>,]+?)\s*;", masked):
            type_defs.append((m.group(1), re.sub(r"\s+", "", m.group(2)).lstrip(":")))
        for m in re.finditer(r"\btypedef\s+([\w:\s<>,]+?)\s+(\w+)\s*;", masked):
            type_defs.append((m.group(2), re.sub(r"\s+", "", m.group(1)).lstrip(":")))
    aliases: dict[str, set[str]] = {}
    json_types = set(JSON_TYPES)
    changed = True
    while changed:
        changed = False
        for name, target in alias_defs:
            for full in resolve(target, aliases):
                if full not in aliases.setdefault(name, set()):
                    aliases[name].add(full)
                    changed = True
        for name, target in type_defs:
            base = re.sub(r"<.*", "", target).split("::")[-1]
            if name not in json_types and base in json_types and (
                    target.startswith("nlohmann::") or base in json_types - JSON_TYPES):
                json_types.add(name)
                changed = True
    return aliases, json_types


def resolve(qual: str, aliases: dict[str, set[str]]) -> set[str]:
    """The namespaces `qual` may name: itself, and with its first part
    replaced by what an alias of that name stands for."""
    qual = qual[2:] if qual.startswith("::") else qual
    first, _, rest = qual.partition("::")
    out = {qual}
    for target in aliases.get(first, ()):
        out.add(target + ("::" + rest if rest else ""))
    return out


def default_root() -> Path:
    cwd = Path.cwd()
    if (cwd / "src").is_dir():
        return cwd
    return Path(__file__).resolve().parent.parent


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", type=Path, help="checkout root whose src/ is read")
    ap.add_argument("--table", type=Path, help="the owners table (TOML)")
    ap.add_argument("--counts", action="store_true", help="print the raw, owner and allowed counts per class")
    args = ap.parse_args(argv)
    root = (args.root or default_root()).resolve()
    table = args.table
    if table is None:
        table = root / "scripts" / "owners.toml"
        if not table.is_file():
            table = Path(__file__).resolve().parent / "owners.toml"
    try:
        classes, allowed = load_table(table)
    except (OSError, ValueError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"check_owners: cannot read the table {table}: {e}", file=sys.stderr)
        return 2
    src = root / "src"
    if not src.is_dir():
        print(f"check_owners: no src/ folder in {root}", file=sys.stderr)
        return 2
    texts = {}
    blanked = {}
    for path in source_files(src):
        rel = path.relative_to(root).as_posix()
        texts[rel] = path.read_text(encoding="utf-8", errors="replace")
        blanked[rel] = blank(texts[rel])
    aliases, json_types = gather_aliases({rel: b[0] for rel, b in blanked.items()})
    scanner = Scanner(classes, aliases, json_types)

    by_key: dict[tuple[str, str], Allowed] = {(a.cls, a.path): a for a in allowed}

    counts = {k: {"raw": 0, "owner": 0, "allowed": 0, "outside": 0} for k in classes}
    failures: list[str] = []
    for rel, text in texts.items():
        hits = scanner.scan(rel, text, blanked[rel])
        hits.sort(key=lambda h: h.line)
        for h in hits:
            c = classes[h.cls]
            counts[h.cls]["raw"] += 1
            if rel in c.owner_files:
                counts[h.cls]["owner"] += 1
                continue
            a = by_key.get((h.cls, rel))
            extra = ""
            if a is not None and h.prim.name in a.calls:
                a.used[h.prim.name] = a.used.get(h.prim.name, 0) + 1
                limit = a.calls[h.prim.name]
                if limit is None or a.used[h.prim.name] <= limit:
                    counts[h.cls]["allowed"] += 1
                    continue
                extra = f" (the table allows {limit} here)"
            counts[h.cls]["outside"] += 1
            failures.append(f"{rel}:{h.line}: {h.cls}: {h.what}; use {c.owner}{extra}")

    notes = []
    for a in allowed:
        for call, limit in a.calls.items():
            used = a.used.get(call, 0)
            if used == 0:
                notes.append(f"note: the table allows {call} in {a.path} ({a.cls}), which calls it no more: drop it")
            elif limit is not None and used < limit:
                notes.append(f"note: the table allows {limit} {call} in {a.path} ({a.cls}), which has {used}")
    for line in failures:
        print(line)
    for line in notes:
        print(line)
    if args.counts:
        for k, v in counts.items():
            print(f"{k}: {v['raw']} raw, {v['owner']} at owners, {v['allowed']} allowed elsewhere, "
                  f"{v['outside']} outside")
    total = sum(v["raw"] for v in counts.values())
    if failures:
        print(f"check_owners: {len(failures)} raw call(s) outside their owners", file=sys.stderr)
        return 1
    owned = sum(v["owner"] for v in counts.values())
    print(f"check_owners: {len(texts)} files, {total} raw calls: {owned} at owners, "
          f"{total - owned} allowed by the table, none elsewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
