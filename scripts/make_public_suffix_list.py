#!/usr/bin/python3
"""Writes the built-in public suffix list from Debian data.

Source (Debian package `publicsuffix`, installed by scripts/install-deps.sh):
  /usr/share/publicsuffix/public_suffix_list.dat  (ICANN and private sections)

Usage: scripts/make_public_suffix_list.py [OUT]
       (default: src/core/public_suffix/data/public-suffix-list.txt)

The output is deterministic: the same package gives the same bytes. Its
format: a three-line "//" comment header, then one rule per line in the
order of the source, lower case ASCII, separated by line feeds (no final
blank line). A rule is the first white-space-delimited word of a source
line that is not blank and not a comment, as the source's format defines.
Every label that is not ASCII is converted to its punycode form ("xn--"),
because the lookup refuses host names that are not ASCII: an unconverted
rule could never match. A rule's "!" or "*." prefix is kept as is. A rule
that appears twice after conversion (the source lists some names in both
forms) is written once.
"""
import os
import sys

SOURCE = "/usr/share/publicsuffix/public_suffix_list.dat"
PACKAGE = "publicsuffix"


def package_version():
    # The version of the Debian package the rules come from, for the header.
    status = "/var/lib/dpkg/status"
    with open(status, encoding="utf-8") as f:
        for stanza in f.read().split("\n\n"):
            fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line and line[0] != " ")
            if fields.get("Package") == PACKAGE and "installed" in fields.get("Status", ""):
                return fields["Version"]
    raise SystemExit(f"make_public_suffix_list: package {PACKAGE} is not installed")


def to_ascii_label(label):
    label = label.lower()
    if label.isascii():
        return label
    return "xn--" + label.encode("punycode").decode("ascii")


def to_ascii_rule(rule):
    prefix = ""
    if rule.startswith("!"):
        prefix, rule = "!", rule[1:]
    elif rule.startswith("*."):
        prefix, rule = "*.", rule[2:]
    return prefix + ".".join(to_ascii_label(label) for label in rule.split("."))


def rules(text):
    seen = set()
    out = []
    for line in text.split("\n"):
        words = line.split()
        if not words or words[0].startswith("//"):
            continue
        rule = to_ascii_rule(words[0])
        if not rule.isascii() or any(c.isspace() for c in rule):
            raise SystemExit(f"make_public_suffix_list: cannot convert rule {words[0]!r}")
        if rule not in seen:
            seen.add(rule)
            out.append(rule)
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src/core/public_suffix/data/public-suffix-list.txt")
    with open(SOURCE, encoding="utf-8") as f:
        source = f.read()
    header = [
        f"// Public suffix rules (ICANN and private sections) from Debian's {PACKAGE} {package_version()},",
        "// written by scripts/make_public_suffix_list.py: one rule per line, labels in punycode.",
        "// Licence of the rules: Mozilla Public License 2.0.",
    ]
    text = "\n".join(header + rules(source)) + "\n"
    with open(out_path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
