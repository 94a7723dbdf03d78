#!/usr/bin/env bash
# The manual page renders without a single warning from groff or man.
#   check-manpage.sh PAGE   (roff source, or gzip-compressed)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
page=$1

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
expect_equal "man --warnings -l $(basename "$page") prints nothing on stderr" "" "$warnings"

text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT "CONFIGURATION FILE" \
  "RECORD FORMAT" "EXIT STATUS" EXAMPLES; do
  check "section $section is rendered" grep -q "^$section\$" <<<"$text"
done
finish
