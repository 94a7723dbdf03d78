#!/usr/bin/env bash
# Drives the bash completion script the way readline does: sources it in a
# real bash, fills COMP_WORDS/COMP_CWORD and calls the function registered
# for dialstow, then compares the candidates.
#   check-bash-completion.sh SCRIPT BINDIR   (BINDIR holds the dialstow the
#   script calls back for its candidates)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
script=$1
bindir=$2

# Candidates for a command line whose last word is being completed; each
# COMPREPLY entry counts by its first word (a script may append descriptions).
complete_line() {
  env -i HOME="$HOME" PATH="$bindir:/usr/bin:/bin" bash --norc --noprofile -c '
    [[ -r /usr/share/bash-completion/bash_completion ]] && source /usr/share/bash-completion/bash_completion
    source "$1" || exit 3
    shift
    binding=$(complete -p dialstow 2>/dev/null) || exit 4
    [[ $binding =~ -F\ ([^ ]+) ]] || exit 5
    func=${BASH_REMATCH[1]}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMP_TYPE=9
    COMP_KEY=9
    COMPREPLY=()
    "$func" dialstow "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" </dev/null >/dev/null 2>&1
    for r in "${COMPREPLY[@]}"; do
      r=${r%%[[:space:]]*}
      [[ -n $r ]] && echo "$r"
    done | sort -u | tr "\n" " " | sed "s/ \$//"
  ' complete "$script" "$@"
}

# words | expected candidates; a trailing blank stands for an empty word
# being completed, and a flag without values of its own leaves its value to
# the shell (no candidates).
cases=(
  "dialstow l|list load"
  "dialstow load --d|--database --dbca --dbhost --dbport --dbtls --dbuser"
  "dialstow load --verbose |debug info"
  "dialstow watch --verbose d|debug"
  "dialstow list --verbose = |debug info"
  "dialstow --dbtls |off required verify"
  "dialstow load --dbtls v|verify"
  "dialstow load --dbca |"
  "dialstow load --verbose debug l|"
  "dialstow --verbose info l|list load"
  "dialstow watch --i|--interval"
  "dialstow list --f|--filter"
  "dialstow w|watch"
  "dialstow completion f|fish"
)
for c in "${cases[@]}"; do
  words=${c%%|*}
  expected=${c#*|}
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  actual=$(complete_line "${argv[@]}")
  status=$?
  if ((status != 0)); then
    fail "'$words<TAB>' (the script did not load or register: status $status)"
    continue
  fi
  expect_equal "'$words<TAB>' offers: $expected" "$expected" "$actual"
done
finish
