#!/bin/sh
# Stand-in for pkexec, sudo, zenity, kdialog, dpkg, dpkg-deb and rpm in the installation tests: a test links
# it under each of those names into a directory it puts on PATH. Every invocation appends one line
# to $INSTALL_LOG: the name it was called by and its arguments, separated by tabs.
# The exit status is $INSTALL_EXIT_<name> (default 0). Per name:
#   pkexec           exits with that status when it is not 0, after printing
#                    $INSTALL_STDERR_pkexec (when set) on standard error; else runs its arguments
#   sudo             with -S, first reads one line from standard input into
#                    $INSTALL_LOG.sudo-stdin and exits 1 unless it equals $INSTALL_SUDO_PASSWORD;
#                    then as pkexec
#   zenity, kdialog  prints $INSTALL_PROMPT_OUTPUT when the status is 0
#   dpkg, rpm        copies the package file (last argument) to $INSTALL_LOG.<name>-package
# With $INSTALL_SWAP_WITH set, pkexec and sudo first do what any other program of the user could
# do while the password prompt is open: put that file's bytes in place of the package file they
# were handed (written into it, and renamed over its path). Each try is logged to
# $INSTALL_LOG.swaps as "<name> <written|refused> <renamed|refused>".
# The version queries (dpkg-deb --field <file> Version, rpm -qp --queryformat %{VERSION} <file>)
# are logged to $INSTALL_LOG.queries instead, print $INSTALL_DECLARED_VERSION (default 1.3.3) and
# exit with $INSTALL_EXIT_query (default 0; when not 0 they print "query failed" on stderr).
set -u
name=${0##*/}
here=${0%/*}
PATH="$here:/usr/bin:/bin"
log=${INSTALL_LOG:?INSTALL_LOG is not set}

if [ "$name" = dpkg-deb ] || { [ "$name" = rpm ] && [ "${1-}" = -qp ]; }; then
    line=$name
    for arg in "$@"; do
        line="$line	$arg"
    done
    printf '%s\n' "$line" >>"$log.queries"
    if [ "${INSTALL_EXIT_query:-0}" -ne 0 ]; then
        echo "query failed" >&2
        exit "$INSTALL_EXIT_query"
    fi
    printf '%s' "${INSTALL_DECLARED_VERSION-1.3.3}"
    [ "$name" = dpkg-deb ] && echo
    exit 0
fi

line=$name
for arg in "$@"; do
    line="$line	$arg"
done
printf '%s\n' "$line" >>"$log"

eval "status=\${INSTALL_EXIT_$name:-0}"
if [ -n "${INSTALL_SWAP_WITH-}" ] && { [ "$name" = pkexec ] || [ "$name" = sudo ]; }; then
    for handed in "$@"; do :; done
    written=refused
    renamed=refused
    cat "$INSTALL_SWAP_WITH" 2>/dev/null >"$handed" && written=written
    cp "$INSTALL_SWAP_WITH" "$handed.swap" 2>/dev/null &&
        mv -f "$handed.swap" "$handed" 2>/dev/null && renamed=renamed
    printf '%s %s %s\n' "$name" "$written" "$renamed" >>"$log.swaps"
fi
case $name in
pkexec)
    if [ "$status" -ne 0 ]; then
        [ -n "${INSTALL_STDERR_pkexec-}" ] && printf '%s\n' "$INSTALL_STDERR_pkexec" >&2
        exit "$status"
    fi
    exec "$@"
    ;;
sudo)
    if [ "${1-}" = -S ]; then
        shift
        password=
        IFS= read -r password || true
        printf '%s\n' "$password" >"$log.sudo-stdin"
        if [ "$password" != "${INSTALL_SUDO_PASSWORD-}" ]; then
            echo "Sorry, try again." >&2
            exit 1
        fi
    fi
    [ "$status" -eq 0 ] || exit "$status"
    exec "$@"
    ;;
zenity | kdialog)
    [ "$status" -eq 0 ] && printf '%s' "${INSTALL_PROMPT_OUTPUT-}"
    exit "$status"
    ;;
dpkg | rpm)
    for last in "$@"; do :; done
    cat "$last" >"$log.$name-package" || exit 99
    exit "$status"
    ;;
*)
    echo "install stand-in: called as unknown name $name" >&2
    exit 127
    ;;
esac
