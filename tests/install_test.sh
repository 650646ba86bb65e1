#!/bin/sh
# Installs the build into a fresh prefix, runs the installed program from another directory,
# then moves the whole tree and runs it again: each time the report of a missing input must be
# the sentence of the installed message file, not the built-in block.
# Usage: install_test.sh CMAKE BUILD_DIR MAN_PAGE...
set -eu
cmake="$1"
build="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for page in "$@"; do
  [ -f "$work/prefix/share/man/man1/$page" ] || fail "not installed: share/man/man1/$page"
done
for file in bin/quillo bin/quillo-book share/quillo/profiles/messages.xml; do
  [ -f "$work/prefix/$file" ] || fail "not installed: $file"
done

# Runs `PREFIX/bin/quillo missing.pbm x.djvu` in / with no hint where the message files are and
# checks the first line of its report.
expect_report() {
  status=0
  (cd / && env -u DJVU_CONFIG_DIR LANGUAGE=C "$1/bin/quillo" missing.pbm "$work/x.djvu") \
    2>"$work/err" || status=$?
  [ "$status" = 1 ] || fail "$1/bin/quillo ended with status $status on a missing input"
  [ ! -e "$work/x.djvu" ] || fail "$1/bin/quillo created an output file"
  line="$(head -n 1 "$work/err")"
  [ "$line" = "$2" ] || { cat "$work/err" >&2; fail "$1/bin/quillo: the report does not start with
  $2"; }
}

expect_report "$work/prefix" "*** Cannot open the file 'missing.pbm': No such file or directory."

# Moved elsewhere, the tree still finds its own messages (not those of the place it was
# installed to, nor the compiled-in directory): a changed sentence shows which file was read.
mkdir "$work/moved"
mv "$work/prefix" "$work/moved/tree"
messages="$work/moved/tree/share/quillo/profiles/messages.xml"
sed 's/Cannot open the file/The moved tree cannot open the file/' "$messages" >"$work/changed.xml"
mv "$work/changed.xml" "$messages"
expect_report "$work/moved/tree" \
  "*** The moved tree cannot open the file 'missing.pbm': No such file or directory."
