#!/usr/bin/env python3
"""Checks every include in src/ against the README that rules its file.

Each folder's README.md has a paragraph that starts with "May call:" and
ends where "Called by:" starts (or at the paragraph's end).  Only the names
in backticks in it count; the words around them are for people.  A name is
  `folder/`        every file of src/folder/
  `folder/Module`  src/folder/Module.h (and .cpp)
  `Module`         the top-level src/Module.h (`common`, `settings`, `Player`, ...)
  `*`              every module (a folder that answers for all of them)
A folder may always include its own files.  Includes that are not files of
src/ (the standard library, other libraries) are not judged.

The top-level modules of src/ (src/Module.h and .cpp) answer to src/README.md,
which gives each its own section: a heading naming the module in backticks
("## `Player`"; one heading may name several that share a list) followed by
the module's "May call:" paragraph in the same forms.  A module may always
include its own header.

Usage: check-includes.py [ROOT]   (ROOT: the checkout, by default this one)
Prints one line per broken rule, "file:line: ..." and exits 1 if any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TOKEN = re.compile(r"`([^`]+)`")
MAY_CALL = re.compile(r"May\s+call:")
CALLED_BY = re.compile(r"Called\s+by:")
PARAGRAPH_END = re.compile(r"\n[ \t]*\n")


def may_call_tokens(readme_text):
    """The backticked names of the "May call:" paragraph, or None without one."""
    start = MAY_CALL.search(readme_text)
    if not start:
        return None
    rest = readme_text[start.end():]
    # A README wraps its lines anywhere, "Called\nby:" too.
    ends = [m.start() for m in (CALLED_BY.search(rest), PARAGRAPH_END.search(rest)) if m]
    return TOKEN.findall(rest[: min(ends)] if ends else rest)


def module_of(src, path):
    """The names a file of src/ answers to: (folder or None, stem)."""
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    stem = os.path.splitext(parts[-1])[0]
    return (parts[0], stem) if len(parts) > 1 else (None, stem)


def resolve(src, including_file, name):
    """The file of src/ an include names, or None when it is not one of ours."""
    for base in (src, os.path.dirname(including_file)):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(src + os.sep):
            return candidate
    return None


def token_exists(src, token):
    if token == "*":
        return True
    if token.endswith("/"):
        return os.path.isdir(os.path.join(src, token))
    return any(os.path.isfile(os.path.join(src, token + ext)) for ext in (".h", ".cpp"))


def allowed(tokens, target_folder, target_stem):
    for token in tokens:
        if token == "*":
            return True
        if token.endswith("/"):
            if target_folder == token[:-1]:
                return True
        elif "/" in token:
            if (target_folder, target_stem) == tuple(token.split("/", 1)):
                return True
        elif target_folder is None and target_stem == token:
            return True
    return False


HEADING = re.compile(r"^#+\s")


def module_sections(readme_text):
    """{module: "May call:" tokens or None} from src/README.md's headings."""
    sections = {}
    names, body = [], []

    def close():
        for n in names:
            sections[n] = may_call_tokens("".join(body))

    for line in readme_text.splitlines(keepends=True):
        if HEADING.match(line):
            close()
            names, body = TOKEN.findall(line), []
        else:
            body.append(line)
    close()
    return sections


def includes_of(src, path):
    """(line number, include text, (folder, stem)) for each include of a file of src/."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(src, path, m.group(1))
            if target is not None:
                yield lineno, m.group(1), module_of(src, target)


def check_top_level(src, root):
    """The top-level modules against their sections of src/README.md."""
    stems = sorted({os.path.splitext(n)[0] for n in os.listdir(src)
                    if n.endswith((".h", ".cpp")) and os.path.isfile(os.path.join(src, n))})
    if not stems:
        return []
    readme = os.path.join(src, "README.md")
    rel_readme = os.path.relpath(readme, root)
    if not os.path.isfile(readme):
        return [f"src/: no README.md saying what the top-level modules ({', '.join(stems)}) may call"]
    with open(readme, encoding="utf-8") as f:
        sections = module_sections(f.read())
    problems = []
    for name in sorted(sections):
        if not token_exists(src, name) or "/" in name:
            problems.append(f"{rel_readme}: has a section for `{name}`, which is no top-level module of src/")
    for stem in stems:
        tokens = sections.get(stem)
        if tokens is None:
            why = "no section" if stem not in sections else 'no "May call:" paragraph in its section'
            problems.append(f"{rel_readme}: {why} for the top-level module `{stem}`")
            continue
        for token in tokens:
            if not token_exists(src, token):
                problems.append(f"{rel_readme}: `{stem}` may call `{token}`, which is no file or folder of src/")
        shown = ", ".join(tokens) if tokens else "nothing outside itself"
        for ext in (".h", ".cpp"):
            path = os.path.join(src, stem + ext)
            if not os.path.isfile(path):
                continue
            for lineno, text, (folder, target_stem) in includes_of(src, path):
                if (folder is None and target_stem == stem) or allowed(tokens, folder, target_stem):
                    continue
                problems.append(f"{os.path.relpath(path, root)}:{lineno}: includes {text}, but "
                                f"{rel_readme} says `{stem}` may call only: {shown}")
    return problems


def check(root):
    src = os.path.join(os.path.abspath(root), "src")
    problems = check_top_level(src, root)
    for folder in sorted(os.listdir(src)):
        folder_dir = os.path.join(src, folder)
        if not os.path.isdir(folder_dir):
            continue
        readme = os.path.join(folder_dir, "README.md")
        rel_readme = os.path.relpath(readme, root)
        if not os.path.isfile(readme):
            problems.append(f"{os.path.relpath(folder_dir, root)}/: no README.md saying what it may call")
            continue
        with open(readme, encoding="utf-8") as f:
            tokens = may_call_tokens(f.read())
        if tokens is None:
            problems.append(f'{rel_readme}: no "May call:" paragraph')
            continue
        for token in tokens:
            if not token_exists(src, token):
                problems.append(f"{rel_readme}: may call `{token}`, which is no file or folder of src/")
        shown = ", ".join(tokens) if tokens else "nothing outside the folder"
        for dirpath, _, files in os.walk(folder_dir):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                for lineno, text, (target_folder, target_stem) in includes_of(src, path):
                    if target_folder == folder or allowed(tokens, target_folder, target_stem):
                        continue
                    problems.append(
                        f"{os.path.relpath(path, root)}:{lineno}: includes {text}, but "
                        f"{rel_readme} says it may call only: {shown}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-includes: {len(problems)} problem(s) with the include rules", file=sys.stderr)
        return 1
    print("check-includes: every include keeps its README's rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
