#!/usr/bin/env bash
# Fails when a function in src/ (a lambda included) is longer than 80 lines, counted from
# the line of its name to its closing brace. The functions are found by Universal Ctags.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX=80
if ! command -v ctags >/dev/null || ! ctags --version 2>/dev/null | grep -q "Universal Ctags"; then
  echo "function-length: Universal Ctags is missing (scripts/install-deps.sh installs universal-ctags)"
  exit 77
fi
long=$(ctags -R --languages=C++ --kinds-c++=f --fields=+ne -x --_xformat='%F:%n %e %N' src |
  awk -v max="$MAX" '$2 != "" { n = $2 - substr($1, index($1, ":") + 1) + 1; if (n > max) print "  " $1 " " $3 " (" n " lines)" }' |
  sort)
if [ -n "$long" ]; then
  echo "function-length: functions longer than $MAX lines:"
  echo "$long"
  exit 1
fi
echo "function-length: no function in src/ is longer than $MAX lines"
