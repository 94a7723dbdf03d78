#!/usr/bin/env bash
# The manual page renders without a single warning from groff or man, and
# says what the README says where both state the same rule.
#   check-manpage.sh PAGE [README]   (PAGE: roff source, or gzip-compressed)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
page=$1
readme=${2:-}

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
expect_equal "man --warnings -l $(basename "$page") prints nothing on stderr" "" "$warnings"

text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT "CONFIGURATION FILE" \
  "RECORD FORMAT" "EXIT STATUS" EXAMPLES; do
  check "section $section is rendered" grep -q "^$section\$" <<<"$text"
done
# What becomes of a row deleted from the database: the one sentence both
# state, compared word for word (line breaks and hyphenation of the
# rendering aside).
statement() { # text on stdin: the sentence that begins with the rule's subject
  tr '\n' ' ' | sed -E 's/[‐-] +//g; s/ +/ /g' |
    grep -o 'A row deleted from the database [^.]*\.' | head -1
}
if [[ -n $readme ]]; then
  in_page=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | statement)
  in_readme=$(statement <"$readme")
  check "the manual page states what becomes of a deleted row" test -n "$in_page"
  expect_equal "the manual page and the README agree on deleted rows" "$in_readme" "$in_page"
fi
finish
