"""The help texts state what docs/method.md states about what the removal
does to a photo: each help names the same facts (the result is darker,
white and near-white are taken for highlight, the first row and the first
column never change, clipped highlights and grey pixels r = g = b are
never changed, values on 0-255 and the all-dark case of a 0-1 image), and
points to docs/method.md. A check of shared key phrases, not of wording:
each fact is a few patterns that the page and every help must all match.

    test_help_texts.py REFERENCE HELP...

REFERENCE is docs/method.md. Each HELP is a file, read as its kind holds
help text:

    Orvanel.m          the leading % comment block (help Orvanel)
    x.py               the module's docstring (help(module))
    x.py:NAME          the docstring of the function or class NAME in it
    x.1                a man page, its groff markup taken out
    x.cpp, x.h         the string literals, joined (a --help text)
    anything else      the file as it is

Exits 1, naming each help and the facts it lacks, when one lacks any.
"""

import ast
import os
import re
import sys

# (the fact, the patterns that must all match the normalised text)
FACTS = [
    ("the result is darker", [r"\bdarker\b"]),
    ("white and near-white are taken for highlight", [r"\bnear-white\b", r"\bhighlight"]),
    # "[^.]*": in one sentence.
    ("the first row and the first column never change", [r"\bfirst row and (the )?(first )?column[^.]*\bnever change"]),
    ("grey pixels, r = g = b, are never changed", [r"\bgr[ae]y\b", r"\br = g = b\b[^.]*\bnever (changed|removed)"]),
    ("clipped highlights are never changed", [r"\bclipped\b[^.]*\bnever (changed|removed)"]),
    ("values are on 0-255", [r"\b0-255\b"]),
    ("a 0-1 image is all dark: every channel below 10", [r"\b0-1\b", r"\bdark\b", r"\bbelow 10\b"]),
]
# What a help has and the page itself does not need.
POINTER = ("it points to docs/method.md", [r"\bmethod\.md\b"])


def normalise(text):
    """Lower case, one space for any run of white space, ASCII hyphens for
    the dashes and minus signs a page or a man page writes."""
    text = text.replace("\u2013", "-").replace("\u2011", "-").replace("\u2212", "-")
    return re.sub(r"\s+", " ", text).lower()


def matlab_help(text):
    lines = []
    for line in text.splitlines():
        if not line.startswith("%"):
            break
        lines.append(line.lstrip("%"))
    return "\n".join(lines)


def python_docstring(text, name, path):
    tree = ast.parse(text, filename=path)
    if name is None:
        doc = ast.get_docstring(tree)
    else:
        found = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.ClassDef)) and n.name == name]
        if not found:
            raise SystemExit("%s: no function or class %s" % (path, name))
        doc = ast.get_docstring(found[0])
    if not doc:
        raise SystemExit("%s: no docstring%s" % (path, "" if name is None else " for " + name))
    return doc


def man_page(text):
    kept = []
    for line in text.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        # A request line keeps its words (.B text, .IP "x"), not its name.
        if line.startswith((".", "'")):
            line = re.sub(r"^[.'][A-Za-z]+\s*", "", line)
        kept.append(line)
    text = "\n".join(kept)
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[^]]*\]|\\&|\\c", "", text)
    text = text.replace("\\-", "-").replace("\\(em", " - ").replace("\\(en", "-").replace("\\~", " ")
    return text.replace("\\e", "\\")


def string_literals(text):
    literals = re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)
    joined = "".join(literals)
    return joined.replace("\\n", "\n").replace("\\t", "\t").replace('\\"', '"')


def help_text(argument):
    path, name = argument, None
    if re.search(r"\.py:\w+$", argument):
        path, name = argument.rsplit(":", 1)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    extension = os.path.splitext(path)[1]
    if extension == ".m":
        return matlab_help(text)
    if extension == ".py":
        return python_docstring(text, name, path)
    if re.fullmatch(r"\.[1-9]", extension):
        return man_page(text)
    if extension in (".cpp", ".h"):
        return string_literals(text)
    return text


def missing(text, facts):
    text = normalise(text)
    return [what for what, patterns in facts if not all(re.search(p, text) for p in patterns)]


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        print("usage: test_help_texts.py REFERENCE HELP...", file=sys.stderr)
        return 2
    reference, helps = argv[1], argv[2:]
    failed = False
    with open(reference, encoding="utf-8") as f:
        lacking = missing(f.read(), FACTS)
    if lacking:
        # The facts are the page's: a fact it no longer states is one the
        # helps must not state either, so the list here must change too.
        print("%s: does not state: %s" % (reference, "; ".join(lacking)))
        failed = True
    for argument in helps:
        lacking = missing(help_text(argument), FACTS + [POINTER])
        if lacking:
            print("%s: does not say: %s" % (argument, "; ".join(lacking)))
            failed = True
        else:
            print("%s: states all %d facts" % (argument, len(FACTS) + 1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
