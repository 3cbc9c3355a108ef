"""Runs clang-tidy-16 over the sources of src/ in compile databases, in parallel.

Called by scripts/tidy, which writes the databases. A source is checked again
only when what clang-tidy would see changed: the key of a clean result is the
preprocessed source (every header's text and path in it), the command, the
clang-tidy version and every .clang-tidy of the tree; a source with findings is
never remembered. Prints the findings; exits 1 on any (or on a source that
does not preprocess).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import threading
import time

TIDY = "clang-tidy-16"
CLANG = "clang++-16"


def entries(db):
    with open(db) as f:
        return {e["file"]: e for e in json.load(f)}


def argv_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_argv(entry, before, after):
    """The compile command as clang++-16 -E, with clang-tidy's extra arguments."""
    argv = argv_of(entry)
    out = [CLANG] + before
    skip = False
    for a in argv[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            out.append(a)
    # -C: comments stay, a NOLINT among them.
    return out + after + ["-E", "-C", "-o", "-"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--jobs", type=int, required=True)
    p.add_argument("--cache", required=True)
    p.add_argument("--db", required=True, help="the main compile database")
    p.add_argument("--extra-db", help="a database whose sources the main one lacks")
    p.add_argument("--extra-before", action="append", default=[])
    p.add_argument("--extra-after", action="append", default=[])
    p.add_argument("--skip", action="append", default=[])
    a = p.parse_args()

    src = os.path.join(a.root, "src") + os.sep
    skip = {os.path.join(a.root, s) for s in a.skip}

    def ours(f):
        return f.startswith(src) and f not in skip

    main_db = entries(a.db)
    work = [(f, e, a.db, [], []) for f, e in sorted(main_db.items()) if ours(f)]
    if a.extra_db:
        extra = entries(a.extra_db)
        work += [(f, e, a.extra_db, a.extra_before, a.extra_after)
                 for f, e in sorted(extra.items()) if ours(f) and f not in main_db]

    common = hashlib.sha256()
    common.update(subprocess.run([TIDY, "--version"], capture_output=True,
                                 check=True).stdout)
    for d, dirs, names in os.walk(a.root):
        dirs[:] = sorted(x for x in dirs if x not in (".git", "build") and
                         not (d == a.root and x.startswith("build-")))
        if ".clang-tidy" in names:
            path = os.path.join(d, ".clang-tidy")
            common.update(path.encode())
            with open(path, "rb") as f:
                common.update(f.read())

    os.makedirs(a.cache, exist_ok=True)
    lock = threading.Lock()
    counts = {"checked": 0, "unchanged": 0, "failed": 0}

    def run(item):
        f, entry, db, before, after = item
        pre = subprocess.run(preprocess_argv(entry, before, after), cwd=entry["directory"],
                             capture_output=True)
        key = None
        if pre.returncode == 0:
            h = common.copy()
            h.update(json.dumps([argv_of(entry), before, after]).encode())
            h.update(pre.stdout)
            key = h.hexdigest()
            seen = os.path.join(a.cache, key)
            if os.path.exists(seen):
                os.utime(seen)
                with lock:
                    counts["unchanged"] += 1
                return
        argv = [TIDY, "--quiet", "-p", db]
        argv += ["--extra-arg-before=" + x for x in before]
        argv += ["--extra-arg=" + x for x in after]
        r = subprocess.run(argv + [f], capture_output=True, text=True)
        with lock:
            counts["checked"] += 1
            if r.returncode != 0 or key is None:
                counts["failed"] += 1
                lines = (r.stdout + r.stderr).splitlines()
                if key is None:
                    lines.append(f"{f}: does not preprocess: {pre.stderr.decode()[-2000:]}")
                print("\n".join(x for x in lines
                                if not x.endswith((" warning generated.", " warnings generated."))),
                      file=sys.stderr, flush=True)
                return
        open(os.path.join(a.cache, key), "w").close()

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        list(pool.map(run, work))
    # Keys unused for two weeks go (other branches' keys stay a while).
    for name in os.listdir(a.cache):
        path = os.path.join(a.cache, name)
        if time.time() - os.path.getmtime(path) > 14 * 86400:
            os.remove(path)

    print(f"scripts/tidy: {len(work)} sources, {counts['checked']} checked, "
          f"{counts['unchanged']} unchanged since a clean check, "
          f"{counts['failed']} with findings, {time.monotonic() - start:.0f} s")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
