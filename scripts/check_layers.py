#!/usr/bin/env python3
"""Checks that the source tree keeps its layers.

Layers, lowest first: core, log, config, tui, backend, fleet, tool, deploy, app,
and the program's entry (the files directly in src/). A file may include
headers of its own layer and of the layers below it, except that the
toolkit (tui) uses the core layer only. Besides, no two folders may include
each other, at any depth (backend/openai and backend/varnel, say).

Usage: check_layers.py [SRC_DIR]   (default: src/ next to this script's
parent). Prints every violation and exits with 1 when there is one.
"""
import pathlib
import re
import sys
from collections import defaultdict

ORDER = ["core", "log", "config", "tui", "backend", "fleet", "tool", "deploy", "app", ""]
ALLOWED = {layer: set(ORDER[: i + 1]) for i, layer in enumerate(ORDER)}
ALLOWED["tui"] = {"core", "tui"}
# Folders held to fewer layers than their own: the shell analysis is a
# library of its own that knows nothing of the line path around it.
NARROWER = {"tool/shell": {"core"}, "fleet": {"core", "log"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(folder: str) -> str:
    return folder.split("/", 1)[0] if folder else ""


def main() -> int:
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = []
    edges = defaultdict(set)  # folder -> folders it includes from
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".inc"}:
            continue
        rel = path.relative_to(src)
        folder = rel.parent.as_posix() if rel.parent != pathlib.Path(".") else ""
        own = layer_of(folder)
        if own not in ALLOWED:
            problems.append(f"{rel}: folder '{own}' is no known layer")
            continue
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = src / header
            if not target.exists():
                continue  # a file of the same folder, or a library's
            target_folder = pathlib.PurePosixPath(header).parent.as_posix()
            target_folder = "" if target_folder == "." else target_folder
            narrow = NARROWER.get(folder)
            if narrow is not None and target_folder != folder and layer_of(target_folder) not in narrow:
                problems.append(f"{rel}: includes \"{header}\", but '{folder}' may use only {sorted(narrow)}")
            if layer_of(target_folder) not in ALLOWED[own]:
                problems.append(f"{rel}: includes \"{header}\" of the layer '{layer_of(target_folder)}', "
                                f"which '{own or 'main'}' must not use")
            if target_folder != folder:
                edges[folder].add(target_folder)
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a < b and a in edges.get(b, set()):
                problems.append(f"folders '{a}' and '{b}' include each other")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer violation(s)", file=sys.stderr)
        return 1
    print("layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
