#!/usr/bin/env python3
"""Stand-in for pkexec, sudo, zenity and kdialog in the package update tests (a test links it under
those names into a directory first on PATH). Every call is appended to $STANDIN_LOG as one JSON
line {"name", "argv", "stdin"} ("stdin": the line sudo -S read, else null).

  zenity, kdialog  print $STANDIN_PASSWORD and a newline
  pkexec           accepts exactly: <tool> <option> <package file>
  sudo             accepts exactly: -S <tool> <option> <package file>, with $STANDIN_PASSWORD as
                   the line on standard input
where <tool> <option> is "dpkg -i" ($STANDIN_KIND deb) or "rpm -U" (rpm) and the package file is
package.<kind> in a directory rururav-bridge-update-<kind>-* directly under $STANDIN_PACKAGE_DIR.
Anything else ends with status 127 (1 for a wrong password) and installs nothing. An accepted call
runs the real tool on that file, into the throw-away root $STANDIN_ROOT: dpkg --root=<root>
--force-depends -i, or rpm --root <root> --dbpath /var/lib/rpm --nodeps -U (the root's package
database does not hold the host's libraries), and ends with its status."""

import json
import os
import re
import subprocess
import sys

name = os.path.basename(sys.argv[0])
argv = sys.argv[1:]
stdin_line = sys.stdin.readline() if name == "sudo" and argv[:1] == ["-S"] else None
with open(os.environ["STANDIN_LOG"], "a") as log:
    log.write(json.dumps({"name": name, "argv": argv, "stdin": stdin_line}) + "\n")

password = os.environ.get("STANDIN_PASSWORD", "")
if name in ("zenity", "kdialog"):
    print(password)
    sys.exit(0)

kind = os.environ["STANDIN_KIND"]
root = os.environ["STANDIN_ROOT"]
tool, option = {"deb": ("dpkg", "-i"), "rpm": ("rpm", "-U")}[kind]
package_pattern = (re.escape(os.environ["STANDIN_PACKAGE_DIR"])
                   + rf"/rururav-bridge-update-{kind}-[^/]+/package\.{kind}")
if name == "sudo":
    if argv[:1] != ["-S"]:
        print("sudo stand-in: expected -S", file=sys.stderr)
        sys.exit(127)
    if stdin_line != password + "\n":
        print("Sorry, try again.", file=sys.stderr)
        sys.exit(1)
    argv = argv[1:]
elif name != "pkexec":
    print(f"stand-in called as unknown name {name}", file=sys.stderr)
    sys.exit(127)
if len(argv) != 3 or argv[:2] != [tool, option] or not re.fullmatch(package_pattern, argv[2]):
    print(f"{name} stand-in: unexpected arguments {argv}", file=sys.stderr)
    sys.exit(127)

if kind == "deb":
    command = ["dpkg", f"--root={root}", "--force-depends", "-i", argv[2]]
else:
    command = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm", "--nodeps", "-U", argv[2]]
env = dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
sys.exit(subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode)
