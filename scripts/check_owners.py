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
#include, #error and #warning lines are blanked first (a marker comment is
read before that); calls are found by name with their qualification judged
(`.x(` and `->x(` are member calls, `Other::x(` another namespace's
function, a name after a type is a declaration; namespace aliases, and what
a namespace's using-directives bring in, are gathered from the whole tree),
and arguments are read with their parentheses balanced, so a call over
several lines is one call. A function named without a call (`&unlink`,
`= fs::remove`) counts as a call made elsewhere, except a bare name the tree
also gives a variable or function of its own. Every C++ file below src/ is
read, a template the build configures (`x.cpp.in`) and a linked folder too.
"""

from __future__ import annotations

import argparse
import bisect
import os
import re
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".c++", ".cp", ".c", ".h", ".hpp", ".hh", ".hxx", ".h++", ".ipp", ".inc",
                   ".inl", ".tcc", ".tpp", ".txx", ".ixx", ".cppm", ".mpp"}

# The namespaces whose functions and types the std::filesystem primitives
# name; a file's `namespace X = <one of them>;` adds X (aliases are gathered
# from the whole tree, as a header's alias reaches every includer).
# A standard library's own inner namespaces (`std::__fs`, `__cxx11`) are
# dropped from a qualifier before it is judged; a bare `filesystem::` is the
# standard one reached through `using namespace std;`.
FS_NAMESPACES = {"std::filesystem", "std::experimental::filesystem", "boost::filesystem", "filesystem",
                 "experimental::filesystem"}
# Type names of the JSON library; `using X = <one of them>;` adds X.
JSON_TYPES = {"json", "ordered_json", "basic_json"}

# Keywords after which a name followed by "(" is an expression, not a declaration.
EXPRESSION_KEYWORDS = {
    "return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do", "not", "and", "or",
    "new", "delete", "sizeof", "decltype", "noexcept", "if", "while", "for", "switch", "typeid",
    "bitand", "bitor", "xor", "compl", "not_eq", "and_eq", "or_eq", "xor_eq", "alignof", "requires",
}

IDENT = r"[A-Za-z_]\w*"
# the text just before a macro's name
DEFINE_END_RE = re.compile(r"(?:#|%:)[ \t]*define[ \t]+$")
# `using X;`, `using namespace X;` and `namespace X = Y;`
USING_RE = re.compile(r"\busing\s+(?:namespace\s+)?[\w:\s]+?;|\bnamespace\s+\w+\s*=\s*[\w:\s]+;")


# ---------------------------------------------------------------- the table

@dataclass
class Primitive:
    cls: str
    name: str                  # canonical name, what allowed entries name
    kind: str                  # function | fs_function | ns_function | type | fs_type | json_static | constant
                               # | literal | text_into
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
    (?P<line_comment>//(?:\\\n|[^\n])*)
  | (?P<block_comment>/\*.*?(?:\*/|\Z))
  | (?P<raw>(?<!\w)(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<number>(?<![\w.])\.?\d(?:[\w.]|'(?=\w))*)
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<include>^[ \t]*(?:\#|%:)[ \t]*(?:include|include_next|import|error|warning)\b[^\n]*
              | \b__has_include(?:_next)?\s*\(\s*(?:<[^>\n]*>|"[^"\n]*")\s*\))
""", re.S | re.M | re.X)


CODE_BLANKS_RE = re.compile(r"\\\n|[\f\v]")


def blank(text: str) -> tuple[str, dict[int, str]]:
    """The text with comments, literals' contents and #include lines made
    blanks (newlines and lengths kept, so offsets and lines stay), and each
    line's comment text (for markers)."""
    out: list[str] = []
    comments: dict[int, str] = {}
    pos = 0
    line = 1

    def code(part: str) -> str:
        # a backslash-newline between tokens, a form feed and a vertical tab
        # are blanks to the compiler
        return CODE_BLANKS_RE.sub(lambda m: " \n" if m.group(0) == "\\\n" else " ", part)

    for m in TOKEN_RE.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind == "number":
            continue
        a, b = m.start(), m.end()
        out.append(code(text[pos:a]))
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
    out.append(code(text[pos:]))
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
    return [inner[start:end] for start, end in arg_spans(inner)]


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
            # `return ::unlink(c)`: a keyword before "::" leaves it global
            # and so does a macro's name (`#define DROP ::unlink(c)`)
            if m and m.group(0) not in EXPRESSION_KEYWORDS and \
                    (j2 - len(m.group(0)) == 0 or not masked[j2 - len(m.group(0)) - 1].isalnum()) and \
                    not DEFINE_END_RE.search(masked, max(0, j2 - len(m.group(0)) - 40), j2 - len(m.group(0))):
                qual_parts.insert(0, m.group(0))
                k = j2 - len(m.group(0))
                continue
            if masked[j2 - 1:j2] == ">" and j2 == j - 2:
                # Type<...>::name: the template's name qualifies (a ">"
                # that no "<" balances in the statement compares: `a > ::x`)
                depth, t = 0, j2 - 1
                while t >= 0 and masked[t] not in ";{}":
                    if masked[t] == ">":
                        depth += 1
                    elif masked[t] == "<":
                        depth -= 1
                        if depth == 0:
                            break
                    t -= 1
                if t >= 0 and masked[t] == "<" and depth == 0:
                    m = re.search(IDENT + r"\s*$", masked[max(0, t - 200):t])
                    if m:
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


def is_declaration(before: str, called: bool = False) -> bool:
    """Whether a name followed by "(" is being declared (a type or a
    declarator precedes it) rather than called."""
    b = before.rstrip()
    if not b:
        return False
    if b.endswith("~"):
        # a destructor (`~Name(` at a declaration's start, `X::~X(`), not `x = ~f(`
        return bool(re.search(r"(^|[;{}:]|\b(virtual|constexpr))\s*~$", b))
    if re.search(r"(?:#|%:)\s*define\s+\w+$", b):
        return False  # the body of an object-like macro
    m = re.search(IDENT + r"$", b)
    if m:
        return m.group(0) not in EXPRESSION_KEYWORDS
    if b.endswith(">") and not b.endswith("->"):
        return closes_template(b)
    if (b.endswith("*") or b.endswith("&")) and not b.endswith("&&"):
        rest = b[:-1].rstrip()
        m = re.search(IDENT + r"$", rest)
        if m and m.group(0) not in EXPRESSION_KEYWORDS:
            # `count * unlink(c)` after an operator is a product, not `T* f(`
            lead = re.sub(r"(?:\w+\s*::\s*)*$", "", rest[:m.start()]).rstrip()
            # (a parameter `f(T& link` is a declaration: the rule is for calls)
            return not (called and (re.search(r"[=(\[,?+\-/%|^!~<]$", lead)
                                    or re.search(r"\b(return|co_return|co_yield|throw|case)$", lead)))
        if rest.endswith(">") or rest.endswith("*") or rest.endswith("&"):
            return True
    return False


def block_end(masked: str, at: int) -> int:
    """Where the block holding offset `at` closes (the file's end at file
    level)."""
    depth = 0
    for m in BRACES_RE.finditer(masked, at):
        if m.group(0) == "{":
            depth += 1
        elif depth == 0:
            return m.start()
        else:
            depth -= 1
    return len(masked)


BRACES_RE = re.compile(r"[{}]")


def named_as_value(before: str, masked: str, at: int) -> bool:
    """Whether a bare name not called stands as a value: after `&`, `=`,
    `(`, `,`, `{`, `?`, `:` or `return`, and before `)`, `,`, `;`, `}` or
    `]`, or as the body of an object-like macro."""
    b = before.rstrip()
    if re.search(r"(?:#|%:)\s*define\s+\w+(\([^)]*\))?$", b):
        return True
    if masked[at:at + 1] not in tuple(",;)}]"):
        return False
    if b.endswith("&") and not b.endswith("&&"):
        b = b[:-1].rstrip()
        if not b:
            return True
    if re.search(r"\breturn$", b):
        return True
    if b.endswith("::"):
        return False
    return bool(re.search(r"(?<![=!<>])=$|[(,{?:]$", b))


def closes_template(b: str) -> bool:
    """Whether the ">" ending `b` closes a template's arguments (`vector<int>`)
    rather than compares (`0 > x`): a "<" after a name balances it within
    the statement."""
    depth = 0
    for k in range(len(b) - 1, -1, -1):
        ch = b[k]
        if ch == ">" and not (k > 0 and b[k - 1] == "-"):
            depth += 1
        elif ch == "<":
            depth -= 1
            if depth == 0:
                return bool(re.search(r"\w\s*$", b[:k]))
        elif ch in ";{}":
            break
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
        self.own_names = lambda: set()  # the names the scanned file sees declared as its own
        self._names: dict[int, tuple[str, list[re.Match]]] = {}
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

    def names(self, qual: str, ident: str | None = None) -> set[str]:
        out = resolve(qual, self.aliases)
        if ident is not None:
            # `namespace N { using std::filesystem::remove_all; }` makes
            # N::remove_all that function
            last = normal_ns(qual).rpartition("::")[2]
            for target in self.aliases.get(f"{last}::{ident}", ()):
                out.add(target)
        return out

    def fs_qualified(self, qual: str, ident: str | None = None) -> bool:
        return bool(self.names(qual, ident) & FS_NAMESPACES)

    def std_or_global(self, qual: str, ident: str, extra: list[str]) -> bool:
        """Whether `qual::ident` may be the C library's function: no
        qualifier, `::`, `std`, a library's namespace the table names for it,
        or a namespace that brought one in."""
        return qual == "::" or bool(self.names(qual, ident) & ({"", "std"} | set(extra)))

    def names_in(self, masked: str) -> list[re.Match]:
        """The primitives' names in the file (read once: the tree is walked
        twice)."""
        found = self._names.get(id(masked))
        if found is None or found[0] is not masked:
            found = self._names[id(masked)] = (masked, list(self.name_re.finditer(masked)))
        return found[1]

    def declared_names(self, masked: str) -> set[str]:
        """The names of primitives that the file declares as its own (a
        variable, parameter, member or function of that name, or a type used
        to declare one), so that where the file or an includer sees it the
        bare name is not taken for the primitive named as a value."""
        out = set()
        for m in self.names_in(masked):
            ident, start = m.group(1), m.start(1)
            qual, before = qualifier_before(masked, start)
            if qual or is_member(before):
                continue
            rest = masked[m.end(1):m.end(1) + 120]
            if is_declaration(before, rest.lstrip().startswith("(")) \
                    or re.match(r"\s*[*&]*\s*" + IDENT + r"\s*[;,=({)\[]", rest) \
                    or re.match(r"\s*=(?!=)", rest):
                out.add(ident)
        return out

    def scan(self, rel: str, text: str, blanked: tuple[str, dict[int, str]] | None = None) -> list[Hit]:
        masked, comments = blanked or blank(text)
        # a name the file gives a lambda of its own (`auto copy = [&](...)`)
        # is that lambda where it is called unqualified after it, in the
        # block that declares it
        local_lambdas: dict[str, list[tuple[int, int]]] = {}
        for m in re.finditer(r"\bauto\s+(" + IDENT + r")\s*=\s*\[", masked):
            local_lambdas.setdefault(m.group(1), []).append((m.end(), block_end(masked, m.end())))
        # the file's own flag constants (`constexpr int kDirFlags = O_RDONLY | ...;`)
        # are read where a call names them (every definition of one name)
        self.flag_constants = {}
        for m in re.finditer(r"\bconstexpr\s+(?:int|auto|unsigned)\s+(" + IDENT + r")\s*=\s*([^;]*\bO_[A-Z]\w*[^;]*);",
                             masked):
            known = self.flag_constants.get(m.group(1))
            self.flag_constants[m.group(1)] = f"{known}) | ({m.group(2)}" if known else m.group(2)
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

        # using-declarations and namespace aliases name a primitive without
        # calling it; the calls they allow unqualified are read as calls
        # anyway (beside them on the same line too)
        using_spans = [(m.start(), m.end()) for m in USING_RE.finditer(masked)]
        using_starts = [a for a, _ in using_spans]

        hits: list[Hit] = []
        seen: set[int] = set()
        for m in self.names_in(masked):
            ident = m.group(1)
            start = m.start(1)
            line = line_of(start)
            u = bisect.bisect_right(using_starts, start) - 1
            if u >= 0 and start < using_spans[u][1]:
                continue
            after = m.end(1)
            k = after
            while k < len(masked) and masked[k] in " \t\n":
                k += 1
            called = k < len(masked) and masked[k] == "("
            qual, before = qualifier_before(masked, start)
            member = is_member(before) and not qual
            if not qual and called and (any(a <= start < b for a, b in local_lambdas.get(ident, ()))
                                        or re.search(r"\bco_await\s*$", before)):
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
                # handed on): a call elsewhere, under another name. An
                # unqualified name counts where it stands as a value and the
                # tree gives nothing of its own that name (`link` and `open`
                # are often variables).
                if qual.endswith("?"):
                    return None
                if re.match(r"\s*(::|\.|->)", masked[paren:paren + 3]):
                    return None  # a namespace, class or object of that name, not the function
                if not qual and (not named_as_value(before, masked, paren) or ident in self.own_names()):
                    return None
            if p.kind == "function":
                if not self.std_or_global(qual, ident, p.namespaces):
                    return None
            else:
                if nq and qual != "::" and not self.fs_qualified(qual, ident):
                    return None
                if qual == "::":
                    return None
            if not qual and is_declaration(before, called):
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
            if p.kind == "type" and not (self.names(qual, ident) & ({"", "std"} | set(p.namespaces))):
                return None
            if p.kind == "fs_type" and nq and not self.fs_qualified(qual, ident):
                return None
            if qual == "::":
                return None
            return (qual + "::" if qual else "") + ident
        if p.kind == "json_static":
            if member:
                return None
            last = nq.split("::")[-1] if nq else ""
            if last not in self.json_types:
                return None
            if not called and not re.match(r"\s*<", masked[paren:paren + 2]):
                if re.match(r"\s*(::|\.|->)", masked[paren:paren + 3]):
                    return None
                return f"{nq}::{ident} (named, not called)"
            return f"{nq}::{ident}"
        if p.kind == "ns_function":
            if member or not qual or not any(n == ns or n.startswith(ns + "::")
                                             for n in self.names(qual, ident) for ns in p.namespaces):
                return None
            return f"{nq}::{ident}"
        if p.kind == "constant":
            return None if member else ident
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
        pointers = text_pointers(masked)
        for m in self.text_call_re.finditer(masked):
            name = m.group(1)
            before = masked[max(0, m.start() - 80):m.start()].rstrip()
            if before.endswith("::"):
                before = before[:-2].rstrip()
                word = re.search(IDENT + r"$", before)
                if word and word.group(0) not in EXPRESSION_KEYWORDS and not DEFINE_END_RE.search(before[:word.start()]):
                    continue  # another namespace's function of that name
            if is_member(before) or is_declaration(before, True):
                continue
            p = next(p for p in self.text_prims if p.pattern.fullmatch(name))
            paren = m.end() - 1
            close = matching_paren(masked, paren)
            inner = masked[paren + 1:close]
            spans = arg_spans(inner)
            for i, (a, b) in enumerate(spans):
                arg = inner[a:b]
                found = [(a + off, recv, shown) for off, recv, shown in string_bytes(arg)]
                var = re.sub(r"\s+", "", strip_casts(arg))
                if var in pointers:
                    recv, shown = pointers[var]
                    found.append((a + arg.index(var[0]) if var else a, recv, f"{var} (= {shown})"))
                for off, recv, shown in found:
                    # handed with its length (or an array with its count)
                    # in the argument beside it, as these C functions take
                    # them: the library reads no NUL end
                    others = " ".join(inner[x:y] for j, (x, y) in enumerate(spans) if abs(j - i) == 1)
                    if recv and handed_length(recv, others):
                        continue
                    at = paren + 1 + off
                    hits[at] = Hit(p.cls, p, rel, line_of(at), f"{shown} into {name}")
        return list(hits.values())


def arg_spans(inner: str) -> list[tuple[int, int]]:
    """(start, end) of each top-level argument in a call's text between its
    parentheses."""
    spans, depth, start = [], 0, 0
    for k, ch in enumerate(inner):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            spans.append((start, k))
            start = k + 1
    spans.append((start, len(inner)))
    if len(spans) == 1 and not inner.strip():
        return []
    return spans


def string_bytes(arg: str) -> list[tuple[int, str, str]]:
    """Where `arg` hands a string's bytes on as a pointer: `s.c_str()`,
    `s.data()`, `&s[0]`, `&s.front()`, `&*s.begin()`, `std::data(s)`,
    `std::to_address(s.begin())`, `std::addressof(s[0])`; as (offset, the
    string's expression, what the report shows)."""
    out = []
    for t in re.finditer(r"(\.|->)\s*(c_str|data)\s*\(\s*\)", arg):
        recv = receiver(arg, t.start())
        out.append((t.start(), recv, f"{recv}.{t.group(2)}()"))
    for t in re.finditer(r"\[\s*0[uUlL]*\s*\]", arg):
        recv = receiver(arg, t.start())
        head = arg[:arg.rfind(recv[0], 0, t.start()) if recv else t.start()].rstrip()
        if recv and head.endswith("&") and not head.endswith("&&"):
            out.append((t.start(), recv, f"&{recv}[0]"))
    for t in re.finditer(r"(\.|->)\s*(c?begin|front)\s*\(\s*\)|\[\s*0[uUlL]*\s*\]", arg):
        recv = receiver(arg, t.start())
        if not recv:
            continue
        head = arg[:arg.rfind(recv[0], 0, t.start())].rstrip()
        what = t.group(2) or "[0]"
        if what == "front" and head.endswith("&") and not head.endswith("&&"):
            out.append((t.start(), recv, f"&{recv}.front()"))
        elif what.endswith("begin") and re.search(r"(?<!&)&\s*\*$", head):
            out.append((t.start(), recv, f"&*{recv}.{what}()"))
        elif what.endswith("begin") and re.search(r"\bto_address\s*\($", head):
            out.append((t.start(), recv, f"std::to_address({recv}.{what}())"))
        elif what != "begin" and re.search(r"\baddressof\s*\($", head):
            out.append((t.start(), recv, f"std::addressof({recv}{'.front()' if what == 'front' else '[0]'})"))
    for t in re.finditer(r"(?<![\w.>])(?:std\s*::\s*(?:ranges\s*::\s*)?)?data\s*\(([^()]*)\)", arg):
        recv = re.sub(r"\s+", "", t.group(1))
        if re.fullmatch(r"[\w.:>\-\[\]]+", recv or "-"):
            out.append((t.start(), recv, f"std::data({recv})"))
    return out


def handed_length(recv: str, others: str) -> bool:
    compact = re.sub(r"\s+", "", others)
    return bool(re.search(re.escape(recv) + r"(\.|->)(size|length)\(\)", compact)
                or re.search(r"\b(std::)?(size|ssize)\(" + re.escape(recv) + r"\)", compact))


def strip_casts(arg: str) -> str:
    """An argument without the casts around it (`static_cast<const char*>(x)`,
    `(const char*)x`, `(x)`)."""
    a = arg.strip()
    while True:
        m = re.fullmatch(r"(?:static|reinterpret|const)_cast\s*<[^<>]*>\s*\((.*)\)", a, re.S) \
            or re.fullmatch(r"\(\s*(?:const\s+)?(?:unsigned\s+|signed\s+)?\w+\s*(?:const\s*)?\*\s*\)(.*)", a, re.S) \
            or re.fullmatch(r"\((.*)\)", a, re.S)
        if not m:
            return a
        a = m.group(1).strip()


# `const char* u = url.c_str();`, `auto* p = s.data();`, `const char* u{url.c_str()};`
TEXT_POINTER_RE = re.compile(r"""
    \b(?:const\s+)?(?:unsigned\s+|signed\s+)?(?:char|char8_t|auto|void)\s*(?:const\s*)?\*?\s*(?:const\s+)?
    (?P<var>[A-Za-z_]\w*)\s*(?:=|\{|\()(?P<init>[^;{}]*?(?:\.|->)\s*(?:c_str|data)\s*\(\s*\))\s*[})]?\s*;
""", re.X)


def text_pointers(masked: str) -> dict[str, tuple[str, str]]:
    """The file's pointer variables set from a string's bytes: name ->
    (the string's expression, its pointer as written)."""
    out = {}
    for m in TEXT_POINTER_RE.finditer(masked):
        init = m.group("init")
        found = string_bytes(init)
        if found and re.fullmatch(r"\s*" + r"\s*".join(map(re.escape, re.sub(r"\s+", "", found[-1][2]))) + r"\s*",
                                  re.sub(r"^\s*", "", init)):
            out[m.group("var")] = (found[-1][1], found[-1][2])
    return out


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

def is_source(name: str) -> bool:
    """A C++ source by its suffix, in any case; a template the build
    configures into one (`digest.cpp.in`) is one too."""
    parts = name.lower().split(".")
    if len(parts) > 2 and parts[-1] == "in":
        parts.pop()
    return len(parts) > 1 and "." + parts[-1] in SOURCE_SUFFIXES


def source_files(src: Path):
    # a linked folder is followed when it leads out of src/ (the build
    # compiles what it holds); one leading back into src/ is read where it
    # really is, under the path the table names
    top = os.path.realpath(src)
    seen = set()
    for dirpath, dirnames, filenames in os.walk(src, followlinks=True):
        real = os.path.realpath(dirpath)
        if real in seen:
            dirnames[:] = []
            continue
        seen.add(real)
        dirnames[:] = sorted(
            d for d in dirnames
            if not (os.path.islink(os.path.join(dirpath, d))
                    and (os.path.realpath(os.path.join(dirpath, d)) + os.sep).startswith(top + os.sep)))
        for name in sorted(filenames):
            if is_source(name) and os.path.isfile(os.path.join(dirpath, name)):
                yield Path(dirpath) / name


def read_source(path: Path) -> str:
    """The file's text with every line end made a newline (a lone CR ends a
    line for the compiler too, and so ends a // comment)."""
    text = path.read_text(encoding="utf-8", errors="replace")
    return text.replace("\r\n", "\n").replace("\r", "\n")


def gather_aliases(texts: dict[str, str]) -> tuple[dict[str, set[str]], set[str]]:
    """Namespace aliases of the whole tree (alias -> the namespaces it names,
    resolved through other aliases) and the names of the JSON library's types
    (its own and every alias of one)."""
    alias_defs = []
    type_defs = []
    for masked in texts.values():
        for m in re.finditer(r"\bnamespace\s+(\w+)\s*=\s*([\w:\s]+?)\s*;", masked):
            alias_defs.append((m.group(1), re.sub(r"\s+", "", m.group(2)).lstrip(":")))
        alias_defs.extend(namespace_usings(masked))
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
            for full in resolve(target, aliases, anywhere=False):
                # a namespace that uses one inside itself (`namespace d {
                # using namespace d::impl; }`) would grow without end
                if full.count("::") > 8:
                    continue
                if full not in aliases.setdefault(name, set()):
                    aliases[name].add(full)
                    changed = True
        for name, target in type_defs:
            scope, _, base = re.sub(r"<.*", "", target).rpartition("::")
            if name in json_types or base not in json_types:
                continue
            # the library's own type (`nlohmann::json`, or `json` brought in
            # by a using-declaration), through a namespace alias too, or an
            # alias of ours of one
            if base in json_types - JSON_TYPES or not scope or any(
                    ns.split("::")[0] == "nlohmann" for ns in resolve(scope, aliases, anywhere=False)):
                json_types.add(name)
                changed = True
    return aliases, json_types


def normal_ns(qual: str) -> str:
    """A qualifier without its leading `::` and the library's own inner
    namespaces (`std::__fs::filesystem`, `std::filesystem::__cxx11`)."""
    qual = qual[2:] if qual.startswith("::") else qual
    return "::".join(part for part in qual.split("::") if not part.startswith("__"))


NAMESPACE_SCOPE_RE = re.compile(r"""
    \b(?:inline\s+)?namespace\s+(?P<ns>\w+(?:\s*::\s*(?:inline\s+)?\w+)*)\s*(?:\[\[[^\]]*\]\]\s*)?\{
  | (?P<open>\{) | (?P<close>\})
  | \busing\s+(?P<directive>namespace\s+)?(?P<target>[\w:\s]+?)\s*;
""", re.X)


def namespace_usings(masked: str) -> list[tuple[str, str]]:
    """What a namespace's own using-directives and using-declarations bring
    into it, as alias definitions: `namespace N { using namespace T; }` gives
    (N, T), `namespace N { using T::name; }` gives (N::name, T). Only those
    directly in the namespace's block count (one in a function is local)."""
    out = []
    if not re.search(r"\busing\s+(?:namespace\s+)?[\w\s]*::", masked):
        return out
    stack: list[str | None] = []
    for m in NAMESPACE_SCOPE_RE.finditer(masked):
        if m.group("ns"):
            stack.append(re.sub(r"\s|inline", "", m.group("ns")).rpartition("::")[2])
        elif m.group("open"):
            stack.append(None)
        elif m.group("close"):
            if stack:
                stack.pop()
        elif stack and stack[-1]:
            target = re.sub(r"\s+", "", m.group("target")).lstrip(":")
            if m.group("directive"):
                out.append((stack[-1], target))
            elif "::" in target:
                scope, _, name = target.rpartition("::")
                out.append((f"{stack[-1]}::{name}", scope))
    return out


def resolve(qual: str, aliases: dict[str, set[str]], anywhere: bool = True) -> set[str]:
    """The namespaces `qual` may name: itself, and with any of its parts and
    what comes before it replaced by what an alias of that name, or a
    namespace that uses another, stands for (`outer::fs` where `outer` holds
    `namespace fs = std::filesystem;`); only the first part when not
    `anywhere` (an alias's own target, resolved where it is written)."""
    qual = normal_ns(qual)
    out = {qual}
    parts = qual.split("::") if qual else []
    for k, part in enumerate(parts if anywhere else parts[:1]):
        for target in aliases.get(part, ()):
            out.add("::".join(([target] if target else []) + parts[k + 1:]))
    return out


INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"\n]+)[>"]', re.M)


def included_files(rel: str, text: str, texts: dict[str, str]) -> list[str]:
    """The files of the tree that `rel` includes (beside it, or below src/)."""
    here = rel.rpartition("/")[0]
    out = []
    for m in INCLUDE_RE.finditer(text):
        name = m.group(1).strip()
        for cand in (os.path.normpath(f"{here}/{name}"), os.path.normpath(f"src/{name}")):
            if cand in texts:
                out.append(cand)
                break
    return out


def reachable(rel: str, includes: dict[str, list[str]]) -> set[str]:
    """The file and every file it includes, directly or not."""
    seen, todo = {rel}, [rel]
    while todo:
        for nxt in includes.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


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
        texts[rel] = read_source(path)
        blanked[rel] = blank(texts[rel])
    aliases, json_types = gather_aliases({rel: b[0] for rel, b in blanked.items()})
    scanner = Scanner(classes, aliases, json_types)
    declared = {rel: scanner.declared_names(b[0]) for rel, b in blanked.items()}
    includes = {rel: included_files(rel, text, texts) for rel, text in texts.items()}

    by_key: dict[tuple[str, str], Allowed] = {(a.cls, a.path): a for a in allowed}

    counts = {k: {"raw": 0, "owner": 0, "allowed": 0, "outside": 0} for k in classes}
    failures: list[str] = []
    for rel, text in texts.items():
        # what the file sees declared, read only when a bare name needs it
        scanner.own_names = lambda rel=rel: set().union(*(declared[r] for r in reachable(rel, includes)))
        hits = scanner.scan(rel, text, blanked[rel])
        hits.sort(key=lambda h: h.line)
        listed: dict[tuple[str, str], list[Hit]] = {}
        for h in hits:
            c = classes[h.cls]
            counts[h.cls]["raw"] += 1
            if rel in c.owner_files:
                counts[h.cls]["owner"] += 1
                continue
            a = by_key.get((h.cls, rel))
            if a is not None and h.prim.name in a.calls:
                listed.setdefault((h.cls, h.prim.name), []).append(h)
                continue
            counts[h.cls]["outside"] += 1
            failures.append(f"{rel}:{h.line}: {h.cls}: {h.what}; use {c.owner}")
        for (cls, name), group in listed.items():
            a = by_key[(cls, rel)]
            a.used[name] = len(group)
            limit = a.calls[name]
            if limit is None or len(group) <= limit:
                counts[cls]["allowed"] += len(group)
                continue
            # a call more than the table allows: which one is new the table
            # cannot say (it keeps no lines), so each is shown
            counts[cls]["allowed"] += limit
            counts[cls]["outside"] += len(group) - limit
            for h in group:
                failures.append(f"{rel}:{h.line}: {cls}: {h.what}; use {classes[cls].owner} (the table allows "
                                f"{limit} here, the file has {len(group)})")
    failures.sort(key=lambda f: (f.split(":")[0], int(f.split(":")[1])))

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
