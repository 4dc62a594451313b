#!/usr/bin/env python3
"""Checks the links of the project's Markdown pages.

Every relative link and image in README.md and the pages of docs/ (or in
the pages given) must name a file or folder in the repository, and every
#anchor, on the same page or another page, must match one of that page's
headings as GitHub makes their anchors: the heading's text in lower case, spaces
turned into '-', punctuation other than '-' and '_' dropped, and '-1',
'-2', ... added to repeats. Links with a scheme (https:, mailto:) are not
followed; text in code spans and fenced code blocks is not a link.

    python3 tools/check-links.py [PAGE.md ...]

Prints one line per broken link, FILE:LINE: TARGET: reason, and exits 1
when there is any; 0 when every link resolves.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FENCE = re.compile(r"^ {0,3}(```+|~~~+)")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target "title") and ![alt](target); the text may hold one level
# of brackets (an image inside a link).
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+[\"'(][^)]*)?\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']*)[\"']", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence is None:
            if m:
                fence = m.group(1)
                continue
            yield number, line
        elif m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line.strip()[len(m.group(1)):].strip():
            fence = None


def heading_text(raw):
    """A heading's text as GitHub renders it, before it makes the anchor."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip().replace("*", "\0").replace("_", "\1"), raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links and images: their text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags
    text = text.replace("*", "")
    text = re.sub(r"(?<![0-9A-Za-z])_+|_+(?![0-9A-Za-z])", "", text)  # _emphasis_, not snake_case
    return text.replace("\0", "*").replace("\1", "_")


def slug(text):
    text = heading_text(text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """The anchors of a page's headings, repeats numbered as GitHub does."""
    found, seen = set(), {}
    previous = None
    for _, line in prose_lines(text):
        title = None
        m = ATX.match(line)
        if m:
            title = m.group(2) or ""
        elif previous is not None and previous.strip() and SETEXT.match(line) and not ATX.match(previous):
            title = previous.strip()
        previous = line if title is None else None
        if title is None:
            continue
        base = slug(title)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def links(text):
    """(line number, target) of every link, image and reference target."""
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("", line)
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE.finditer(line):
            yield number, m.group(1)
        for m in HTML.finditer(line):
            yield number, m.group(1)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check(pages, root=ROOT):
    """The problems found in `pages`, as 'FILE:LINE: TARGET: reason' lines."""
    problems = []
    cache = {}

    def anchors_of(path):
        if path not in cache:
            cache[path] = anchors(read(path))
        return cache[path]

    for page in pages:
        page = os.path.abspath(page)
        shown = os.path.relpath(page, root)
        for number, target in links(read(page)):
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            path, _, anchor = target.partition("#")
            where = "%s:%d: %s" % (shown, number, target)
            if path:
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path))
                if os.path.relpath(resolved, root).startswith(".."):
                    problems.append(where + ": leads out of the repository")
                    continue
                if not os.path.exists(resolved):
                    problems.append(where + ": no such file")
                    continue
            else:
                resolved = page
            if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
                if anchor not in anchors_of(resolved):
                    problems.append(where + ": %s has no heading with the anchor #%s"
                                    % (os.path.relpath(resolved, root), anchor))
    return problems


def default_pages(root=ROOT):
    pages = []
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        pages += [os.path.join(folder, n) for n in names if n.endswith(".md")]
    return [os.path.join(root, "README.md")] + sorted(pages)


def main(argv):
    if any(a.startswith("-") for a in argv):
        sys.stderr.write(__doc__.split("\n\n")[2].strip() + "\n")
        return 2
    pages = argv or default_pages()
    try:
        problems = check(pages)
    except OSError as e:
        sys.stderr.write("check-links: %s: %s\n" % (e.filename, e.strerror))
        return 2
    for p in problems:
        print(p)
    if problems:
        print("check-links: %d broken link%s" % (len(problems), "" if len(problems) == 1 else "s"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
