#!/usr/bin/env python3
"""Stand-in for pkexec, sudo, zenity and kdialog in the package update tests (a test links it under
those names into a directory first on PATH). Every call is appended to $STANDIN_LOG as one JSON
line {"name", "argv", "stdin", "swap", "handed_sha256"} ("stdin": the line sudo -S read, else
null; the other two below, else null).

  zenity, kdialog  print $STANDIN_PASSWORD and a newline
  pkexec           accepts exactly: <tool> <option> <package file>
  sudo             accepts exactly: -S <tool> <option> <package file>, with $STANDIN_PASSWORD as
                   the line on standard input
where <tool> <option> is "dpkg -i" ($STANDIN_KIND deb) or "rpm -U" (rpm); which file the package
file is, the test checks in the log. Anything else ends with status 127 (1 for a wrong password)
and installs nothing. An accepted call first does what any other program of the user could do
while the password prompt is open, when $STANDIN_SWAP_WITH names a file: it puts that file's bytes
in the place of the package file (written into it, then renamed over its path; "swap" records
what each try gave). Then it runs the real tool on the package file, into the throw-away root
$STANDIN_ROOT: dpkg --root=<root> --force-depends -i, or rpm --root <root> --dbpath /var/lib/rpm
--nodeps -U (the root's package database does not hold the host's libraries), and ends with its
status; "handed_sha256" is the SHA-256 of the package file as the tool is started on it."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

name = os.path.basename(sys.argv[0])
argv = sys.argv[1:]
stdin_line = sys.stdin.readline() if name == "sudo" and argv[:1] == ["-S"] else None
record = {"name": name, "argv": argv, "stdin": stdin_line, "swap": None, "handed_sha256": None}


def log():
    with open(os.environ["STANDIN_LOG"], "a") as out:
        out.write(json.dumps(record) + "\n")


def swap(path, replacement):
    """Puts replacement's bytes in place of path, as a program of the same user would try."""
    tries = {}
    try:
        with open(path, "r+b") as target:
            target.truncate(0)
            target.write(Path(replacement).read_bytes())
        tries["written"] = "ok"
    except OSError as error:
        tries["written"] = error.strerror
    try:
        shutil.copyfile(replacement, path + ".swap")
        os.replace(path + ".swap", path)
        tries["renamed"] = "ok"
    except OSError as error:
        tries["renamed"] = error.strerror
    return tries


password = os.environ.get("STANDIN_PASSWORD", "")
if name in ("zenity", "kdialog"):
    log()
    print(password)
    sys.exit(0)

kind = os.environ["STANDIN_KIND"]
root = os.environ["STANDIN_ROOT"]
tool, option = {"deb": ("dpkg", "-i"), "rpm": ("rpm", "-U")}[kind]
if name == "sudo":
    if argv[:1] != ["-S"]:
        log()
        print("sudo stand-in: expected -S", file=sys.stderr)
        sys.exit(127)
    if stdin_line != password + "\n":
        log()
        print("Sorry, try again.", file=sys.stderr)
        sys.exit(1)
    argv = argv[1:]
elif name != "pkexec":
    log()
    print(f"stand-in called as unknown name {name}", file=sys.stderr)
    sys.exit(127)
if len(argv) != 3 or argv[:2] != [tool, option]:
    log()
    print(f"{name} stand-in: unexpected arguments {argv}", file=sys.stderr)
    sys.exit(127)

if os.environ.get("STANDIN_SWAP_WITH"):
    record["swap"] = swap(argv[2], os.environ["STANDIN_SWAP_WITH"])
with open(argv[2], "rb") as handed:
    record["handed_sha256"] = hashlib.sha256(handed.read()).hexdigest()
log()

if kind == "deb":
    command = ["dpkg", f"--root={root}", "--force-depends", "-i", argv[2]]
else:
    command = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm", "--nodeps", "-U", argv[2]]
env = dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
sys.exit(subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode)
