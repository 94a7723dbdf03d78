#!/usr/bin/env bash
# The Debian changelog parses, its newest entry is the version the program
# says it is, and each entry's version is above the one before it, with a
# later date.
#   check-changelog.sh BINARY CHANGELOG
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
binary=$1
changelog=$2

check "dpkg-parsechangelog reads every entry" \
  bash -c 'dpkg-parsechangelog -l "$1" --all >/dev/null' _ "$changelog"
program=$(env -i PATH=/usr/bin:/bin "$binary" version | head -n 1)
expect_equal "the newest entry is the program's version" "$program" \
  "dialstow $(dpkg-parsechangelog -l "$changelog" -S Version)"

entries=$(dpkg-parsechangelog -l "$changelog" --format rfc822 --all)
mapfile -t versions < <(sed -n 's/^Version: //p' <<<"$entries")
mapfile -t dates < <(sed -n 's/^Timestamp: //p' <<<"$entries")
check "every entry has a version and a date" test "${#versions[@]}" -eq "${#dates[@]}"
for ((i = 1; i < ${#versions[@]}; i++)); do
  check "${versions[i - 1]} comes after ${versions[i]}" \
    dpkg --compare-versions "${versions[i - 1]}" gt "${versions[i]}"
  check "${versions[i - 1]} is dated after ${versions[i]}" test "${dates[i - 1]}" -gt "${dates[i]}"
done

finish
