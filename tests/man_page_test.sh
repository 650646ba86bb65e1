#!/bin/sh
# A manual page renders with every groff warning on, and through man(1), without a word on
# standard error. Usage: man_page_test.sh PAGE
set -eu
page="$1"
for tool in groff man; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps --test" >&2; exit 1; }
done
[ -f "$page" ] || { echo "no manual page $page" >&2; exit 1; }
macros=-man
grep -q '^\.Dd' "$page" && macros=-mdoc
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

groff -ww -z "$macros" "$page" 2>"$work/groff.err"
if [ -s "$work/groff.err" ]; then
  echo "groff -ww $macros warns on $page:" >&2
  cat "$work/groff.err" >&2
  exit 1
fi
MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err"
if [ -s "$work/man.err" ]; then
  echo "man -l warns on $page:" >&2
  cat "$work/man.err" >&2
  exit 1
fi
for section in NAME SYNOPSIS; do
  grep -q "^$section" "$work/page.txt" || { echo "$page renders without $section" >&2; exit 1; }
done
