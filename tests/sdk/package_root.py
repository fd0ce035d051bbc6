#!/usr/bin/python3
"""Runs a command as root in a root made of this machine's own system, with packages
taken out of it and others put in, as a machine would be that never had the one and
has the other installed: an overlay over "/" in a mount namespace of its own, so that
nothing of the system below changes, and everything is gone when the command ends.

- `--drop REGEX`: every installed package whose name matches (whole) is taken out as
  dpkg would remove it: each of its files, and each of its folders that no other
  package owns and that holds nothing else.
- `--hide PATH`: a path taken out as well (a folder that only development tools make).
- `--deb FILE`: a package unpacked into the root (dpkg-deb -x), as dpkg installs it.
- `--share DIR`: DIR is /tmp/share in the root (its /tmp and /work are empty else).

    package_root.py [--drop REGEX]... [--hide PATH]... [--deb FILE]... [--share DIR]
                    -- COMMAND

COMMAND is a bash command line; it runs with a login's bare environment (PATH, HOME,
LANG=C.UTF-8) and its exit code is this script's. Without the rights for a mount
namespace and an overlay (root, or a user namespace that allows them), it says so in a
line and exits 77, which the test takes as skipped.
"""

import argparse
import glob
import os
import re
import stat
import subprocess
import sys
import tempfile

SKIPPED = 77
INNER = "VARKELON_PACKAGE_ROOT_INNER"


def skip(why):
    print(f"package root: skipped ({why})", flush=True)
    sys.exit(SKIPPED)


def run(*args):
    subprocess.run(args, check=True)


def package_lists():
    """{package: [paths]} from dpkg's file lists (an arch suffix dropped)."""
    lists = {}
    for path in glob.glob("/var/lib/dpkg/info/*.list"):
        name = os.path.basename(path)[: -len(".list")].split(":")[0]
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lists.setdefault(name, []).extend(line.rstrip("\n") for line in f if line.strip())
    return lists


def removed_paths(patterns):
    """The paths dpkg would take away when removing the packages `patterns` match."""
    lists = package_lists()
    dropped = {p for p in lists if any(re.fullmatch(r, p) for r in patterns)}
    kept_dirs = set()
    for package, paths in lists.items():
        if package not in dropped:
            kept_dirs.update(p for p in paths if os.path.isdir(p) and not os.path.islink(p))
    files, dirs = set(), set()
    for package in dropped:
        for path in lists[package]:
            if path in ("/.", "/"):
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                if path not in kept_dirs:
                    dirs.add(path)
            elif os.path.lexists(path):
                files.add(path)
    # A folder goes only when nothing else is left in it (dpkg keeps one that holds
    # what it does not know); the deepest first, so a parent sees its children go.
    gone = set(files)
    for folder in sorted(dirs, key=lambda d: -d.count("/")):
        try:
            entries = os.listdir(folder)
        except OSError:
            continue
        if all(os.path.join(folder, e) in gone for e in entries):
            gone.add(folder)
    return sorted(dropped), gone


def whiteout(upper, path):
    """Hides `path` of the root below: overlayfs' mark, a character device 0/0."""
    target = upper + path
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        return  # a package put in brought its own
    os.mknod(target, stat.S_IFCHR | 0o000, os.makedev(0, 0))


def inner(args):
    base = tempfile.mkdtemp(prefix="varkelon-root.")
    # Upper and work folder on a tmpfs of their own: overlayfs takes no upper layer on
    # an overlay, and the tmpfs goes with the namespace.
    run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", base)
    upper, work, merged = (os.path.join(base, d) for d in ("upper", "work", "merged"))
    for d in (upper, work, merged):
        os.mkdir(d)
    for deb in args.deb:
        run("dpkg-deb", "-x", deb, upper)
    dropped, gone = removed_paths(args.drop) if args.drop else ([], set())
    gone.update(os.path.normpath(p) for p in args.hide)
    # A path inside a folder that goes is hidden with it.
    for path in sorted(gone):
        parent = os.path.dirname(path)
        hidden_above = False
        while parent not in ("/", ""):
            if parent in gone:
                hidden_above = True
                break
            parent = os.path.dirname(parent)
        if not hidden_above:
            whiteout(upper, path)
    if dropped:
        print(f"package root: without {len(dropped)} packages ({', '.join(dropped[:8])}"
              f"{', ...' if len(dropped) > 8 else ''}): {len(gone)} paths gone", flush=True)
    options = f"lowerdir=/,upperdir={upper},workdir={work}"
    if os.getuid() != 0 or os.environ.get("VARKELON_PACKAGE_ROOT_USERNS") == "1":
        options += ",userxattr"
    if subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, merged]).returncode:
        skip("no overlay mount here")
    for source, target in (("/proc", "proc"), ("/dev", "dev")):
        run("mount", "--rbind", source, os.path.join(merged, target))
    # Nothing of this machine's scratch files, sources and builds: empty folders.
    for folder in ("tmp", "work"):
        os.makedirs(os.path.join(merged, folder), exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(merged, folder))
    if args.share:
        share = os.path.join(merged, "tmp/share")
        os.mkdir(share)
        run("mount", "--bind", args.share, share)
    environment = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": "/root",
        "LANG": "C.UTF-8",
        "TERM": "dumb",
    }
    for name in ("CXXFLAGS", "LDFLAGS"):  # a sanitized build's, from the test
        if name in os.environ:
            environment[name] = os.environ[name]
    code = subprocess.run(["chroot", merged, "/bin/bash", "-c", args.command],
                          env=environment).returncode
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--deb", action="append", default=[])
    parser.add_argument("--share")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    args.command = " ".join(args.command)
    args.deb = [os.path.abspath(d) for d in args.deb]
    if args.share:
        args.share = os.path.abspath(args.share)
    if os.environ.get(INNER) == "1":
        sys.exit(inner(args))
    # Again, in a mount namespace of its own: as root, else as root of a user namespace.
    env = dict(os.environ, **{INNER: "1"})
    if os.getuid() == 0:
        unshare = ["unshare", "--mount", "--propagation", "private"]
    else:
        unshare = ["unshare", "--map-root-user", "--mount", "--propagation", "private"]
        env["VARKELON_PACKAGE_ROOT_USERNS"] = "1"
    probe = subprocess.run(unshare + ["true"], capture_output=True)
    if probe.returncode != 0:
        skip("no mount namespace: " + probe.stderr.decode(errors="replace").strip())
    sys.exit(subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


if __name__ == "__main__":
    main()
