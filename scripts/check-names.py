#!/usr/bin/env python3
"""Checks the tree's naming rule for variables, parameters and members with clang-tidy, on the
Linux and the Windows trees, and with --fix renames what breaks it.

The rule (CONTRIBUTING.md): locals and parameters lowerCamelCase; members lowerCamelCase, the
private and protected ones with a trailing underscore. external/ keeps the names its records
are given.

  scripts/check-names.py            lists what breaks the rule, exits 1 if anything does
  scripts/check-names.py --fix      renames it in place, then formats the files it changed

Renames go through clang-tidy's exported fixes, with two of its slips left out: a lambda's
capture default ("[&]") that it would replace by a name, and names spelt inside a macro.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("app background bench camera effects exchange fuzz gst host log platform processing "
           "testing tests text").split()
OPTIONS = {
    "LocalVariableCase": "camelBack",
    "LocalConstantCase": "camelBack",
    "ParameterCase": "camelBack",
    "ConstantParameterCase": "camelBack",
    "PrivateMemberCase": "camelBack",
    "PrivateMemberSuffix": "_",
    "ProtectedMemberCase": "camelBack",
    "ProtectedMemberSuffix": "_",
    "PublicMemberCase": "camelBack",
}
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def run(command, **kwargs):
    return subprocess.run(command, cwd=ROOT, check=True, **kwargs)


def mingw_includes():
    """The MinGW C++ headers, without GCC's own intrinsics, which clang does not parse."""
    probe = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-E", "-x", "c++", "-", "-v"],
                           input="", capture_output=True, text=True)
    lines = probe.stderr.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    folders = [line.strip() for line in lines[start:lines.index("End of search list.")]]
    return [f for f in folders if not re.search(r"/include(-fixed)?$", f) or "mingw32/include" in f]


def windows_database(scratch):
    """The Windows tree's compile commands, less a GCC-only flag that clang refuses."""
    with open(os.path.join(ROOT, "build/windows/compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        if "command" in entry:
            entry["command"] = entry["command"].replace("-fno-keep-inline-dllexport", "")
        if "arguments" in entry:
            entry["arguments"] = [a for a in entry["arguments"]
                                  if a != "-fno-keep-inline-dllexport"]
    with open(os.path.join(scratch, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    return scratch


def tidy(database, fixes, extra, jobs):
    config = json.dumps({
        "Checks": "-*,readability-identifier-naming",
        "CheckOptions": [{"key": "readability-identifier-naming." + k, "value": v}
                         for k, v in OPTIONS.items()],
    })
    header_filter = re.escape(ROOT) + "/(" + "|".join(FOLDERS) + ")/"
    subprocess.run(["run-clang-tidy-14", "-j", str(jobs), "-p", database, "-config=" + config,
                    "-header-filter=" + header_filter, "-quiet", "-export-fixes", fixes] +
                   ["-extra-arg=" + e for e in extra],
                   cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def replacements(fix_files):
    """Per file: {(offset, length): {(new name, old name)}}, from every tree's fixes."""
    per_file = collections.defaultdict(dict)
    for name in fix_files:
        if not os.path.exists(name):
            continue
        with open(name) as f:
            diagnostics = (yaml.safe_load(f) or {}).get("Diagnostics") or []
        for diagnostic in diagnostics:
            message = diagnostic["DiagnosticMessage"]
            quoted = re.search(r"'([^']*)'", message["Message"])
            old = quoted.group(1) if quoted else None
            for r in message.get("Replacements") or []:
                key = (r["Offset"], r["Length"])
                per_file[r["FilePath"]].setdefault(key, set()).add((r["ReplacementText"], old))
    return per_file


COMMENT = re.compile(r"//.*$", re.M)


def rename_in_comments(paths, renamed):
    """Comments that name a renamed variable follow it: only names with an inner underscore,
    which ordinary words never have, and only where every rename of that name agrees."""
    mapping = {old: news.pop() for old, news in renamed.items()
               if len(news) == 1 and re.search(r"[a-z0-9]_[a-z0-9]", old)}
    if not mapping:
        return
    word = re.compile(r"\b(" + "|".join(map(re.escape, sorted(mapping, key=len, reverse=True))) +
                      r")\b")
    for path in paths:
        with open(path) as f:
            text = f.read()
        fixed = COMMENT.sub(lambda m: word.sub(lambda w: mapping[w.group(1)], m.group(0)), text)
        if fixed != text:
            with open(path, "w") as f:
                f.write(fixed)


def apply(per_file):
    changed, conflicts = [], []
    renamed = collections.defaultdict(set)
    for path, edits in per_file.items():
        with open(path, "rb") as f:
            data = f.read()
        chosen = []
        for (offset, length), texts in edits.items():
            spelt = data[offset:offset + length].decode()
            names = {new for new, old in texts if old == spelt and not spelt.startswith("__")}
            if not IDENTIFIER.match(spelt) or not names:
                continue  # a capture default, or a name that a macro spells
            if len(names) > 1:
                conflicts.append(f"{path}:{offset}: {spelt} -> {sorted(names)}")
                continue
            name = names.pop()
            renamed[spelt].add(name)
            chosen.append((offset, length, name))
        chosen.sort(reverse=True)
        end = None
        for offset, length, name in chosen:
            if end is not None and offset + length > end:
                conflicts.append(f"{path}:{offset}: overlapping renames")
                continue
            data = data[:offset] + name.encode() + data[offset + length:]
            end = offset
        if chosen:
            with open(path, "wb") as f:
                f.write(data)
            changed.append(path)
    rename_in_comments(changed, renamed)
    return changed, conflicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fix", action="store_true", help="rename in place")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    run(["cmake", "--preset", "release", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
        stdout=subprocess.DEVNULL)
    windows = subprocess.run(["cmake", "--preset", "windows", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                             cwd=ROOT, stdout=subprocess.DEVNULL).returncode == 0
    with tempfile.TemporaryDirectory() as scratch:
        fixes = [os.path.join(scratch, "linux.yaml")]
        tidy(os.path.join(ROOT, "build/release"), fixes[0], [], args.jobs)
        if windows:
            fixes.append(os.path.join(scratch, "windows.yaml"))
            extra = ["-isystem" + f for f in mingw_includes()] + ["--target=x86_64-w64-mingw32"]
            database = os.path.join(scratch, "windows")
            os.makedirs(database)
            tidy(windows_database(database), fixes[1], extra, args.jobs)
        else:
            print("check-names: no Windows tree (mingw missing?); its own files are not checked")
        per_file = replacements(fixes)
        if not args.fix:
            count = 0
            for path, edits in sorted(per_file.items()):
                for (offset, _), texts in sorted(edits.items()):
                    for new, old in texts:
                        if old and not old.startswith("__"):
                            count += 1
                            print(f"{os.path.relpath(path, ROOT)}:@{offset}: {old} -> {new}")
            print(f"check-names: {count} names break the rule")
            return 1 if count else 0
        changed, conflicts = apply(per_file)
    for line in conflicts:
        print("check-names: left alone, " + line)
    if changed:
        run(["clang-format", "-i"] + changed)
    print(f"check-names: renamed in {len(changed)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
