#!/usr/bin/env python3
"""Checks that the documents say what the tree holds.

One check per run, named by its first argument:

  readme    README.md is a door: at most 250 lines, with the two set-up
            commands, the second the one CI runs (.ci/run);
  paths     every relative link (and its #anchor) and every path of the tree
            that README.md and docs/*.md name exists;
  journal   every message id qbupdate sends (tools/qbupdate/Journal.*) has an
            entry in the journal catalogue and a row in a table of
            docs/administrator.md, and that document names no other id;
  settings  the machine values table of docs/administrator.md has one row
            for every settings value the engine defines (TSettingValue
            k...Value{"Name", TValueScope::Scope} below src/quorbel), read
            from where its scope says, and none for a value it does not
            define.

Usage: check_docs.py CHECK --root SOURCE_DIR
"""

import argparse
import pathlib
import re
import sys

MAX_README_LINES = 250
# The folders of the tree a document may name a path in.
TREE_FOLDERS = ("src/", "tools/", "tests/", "data/", "docs/", "bench/", "scripts/",
                "demo/", "po/", "cmake/", ".ci/")
# Text in a path that stands for something else: a placeholder, a pattern.
PLACEHOLDER = re.compile(r"[<>*…{}$]")
SETTINGS_VALUE = re.compile(r'TSettingValue\s+k[A-Za-z]*Value\{"([^"]*)",\s*TValueScope::(\w+)\}')
# What the table's "read from" column says for each scope.
READ_FROM = {"Machine": "machine", "UserThenMachine": "user, then machine",
             "SettingsRoot": "user, then machine"}
MESSAGE_ID = re.compile(r'"([0-9a-f]{32})"')


def documents(root):
    return [root / "README.md"] + sorted((root / "docs").glob("*.md"))


def without_code_blocks(text):
    """The text with fenced code blocks blanked (their lines kept)."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append("")
        else:
            out.append("" if fenced else line)
    return "\n".join(out)


def slug(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    text = without_code_blocks(path.read_text(encoding="utf-8"))
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.M)}


def table_rows(text, first_header):
    """The rows (lists of cells) of each table whose first header cell is
    first_header; the header and separator rows left out."""
    rows, inside = [], False
    for line in text.split("\n"):
        if not line.startswith("|"):
            inside = False
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not inside and cells and cells[0] == first_header:
            inside = True
            continue
        if inside and not re.fullmatch(r"[-:| ]+", line):
            rows.append(cells)
    return rows


def check_readme(root):
    lines = (root / "README.md").read_text(encoding="utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    problems = []
    if len(lines) > MAX_README_LINES:
        problems.append(f"README.md has {len(lines)} lines, more than {MAX_README_LINES}")
    commands = [line.split("#")[0].strip() for line in lines
                if re.match(r"scripts/(demo|test)\b", line)]
    if commands[:2] != ["scripts/demo", "scripts/test"]:
        problems.append(f"README.md's set-up commands are {commands}, "
                        "not scripts/demo and scripts/test")
    ci = (root / ".ci" / "run").read_text(encoding="utf-8")
    if not re.search(r"^exec scripts/test$", ci, re.M):
        problems.append(".ci/run does not run README.md's test command, scripts/test")
    return problems, f"README.md has {len(lines)} lines and its two set-up commands"


def check_paths(root):
    problems, named = [], 0
    for doc in documents(root):
        text = without_code_blocks(doc.read_text(encoding="utf-8"))
        where = doc.relative_to(root)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            named += 1
            file, _, anchor = target.partition("#")
            path = (doc.parent / file).resolve() if file else doc
            if not path.exists():
                problems.append(f"{where} links to {target}, which does not exist")
            elif anchor and path.suffix == ".md" and anchor not in anchors(path):
                problems.append(f"{where} links to {target}: no such heading")
        spans = re.findall(r"`([^`]+)`", text)
        for word in (w for span in spans for w in span.split()):
            word = word.rstrip(".,;:)")
            if not word.startswith(TREE_FOLDERS) or PLACEHOLDER.search(word):
                continue
            named += 1
            if not (root / word).exists():
                problems.append(f"{where} names {word}, which does not exist")
    return problems, f"{named} paths and links named in README.md and docs/*.md exist"


def check_journal(root):
    sources = [root / "tools/qbupdate/Journal.h", root / "tools/qbupdate/Journal.cpp"]
    ids = sorted({i for s in sources for i in MESSAGE_ID.findall(s.read_text(encoding="utf-8"))})
    if not ids:
        return ["no message ids in tools/qbupdate/Journal.h or Journal.cpp"], ""
    catalog = (root / "data/systemd/qbupdate.catalog").read_text(encoding="utf-8")
    entries = set(re.findall(r"^-- ([0-9a-f]{32})$", catalog, re.M))
    admin = (root / "docs/administrator.md").read_text(encoding="utf-8")
    rows = "\n".join(line for line in admin.split("\n") if line.startswith("|"))
    problems = []
    for i in ids:
        if i not in entries:
            problems.append(f"the journal catalogue has no entry for {i}")
        if f"`{i}`" not in rows:
            problems.append(f"no table row of docs/administrator.md names {i}")
    for i in sorted(set(re.findall(r"\b[0-9a-f]{32}\b", admin)) - set(ids)):
        problems.append(f"docs/administrator.md names {i}, which qbupdate never sends")
    return problems, f"{len(ids)} message ids are catalogued and documented"


def check_settings(root):
    engine = root / "src/quorbel"
    scopes = dict(v for f in sorted(engine.rglob("*")) if f.suffix in (".h", ".cpp")
                  for v in SETTINGS_VALUE.findall(f.read_text(encoding="utf-8")))
    names = sorted(scopes)
    if not names:
        return [f"no settings values (TSettingValue k...Value{{\"Name\", ...}}) below {engine}"], ""
    admin = (root / "docs/administrator.md").read_text(encoding="utf-8")
    table = table_rows(admin, "value")
    rows = [cells[0].strip("`") for cells in table]
    problems = []
    for name in names:
        count = rows.count(name)
        if count != 1:
            problems.append(f"the machine values table has {count} rows for {name}, not one")
            continue
        said = table[rows.index(name)][1]
        if said != READ_FROM[scopes[name]]:
            problems.append(f"the machine values table reads {name} from \"{said}\", "
                            f"the engine from \"{READ_FROM[scopes[name]]}\"")
    for name in sorted(set(rows) - set(names)):
        problems.append(f"the machine values table names {name}, which the engine does not define")
    return problems, f"the machine values table names each of {len(names)} settings values once"


CHECKS = {"readme": check_readme, "paths": check_paths, "journal": check_journal,
          "settings": check_settings}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--root", required=True, type=pathlib.Path)
    args = parser.parse_args()
    problems, said = CHECKS[args.check](args.root.resolve())
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(said)
    return 0


if __name__ == "__main__":
    sys.exit(main())
