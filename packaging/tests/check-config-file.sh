#!/usr/bin/env bash
# The shipped configuration file sets nothing as it is (every setting
# commented), and with every setting uncommented it names only settings the
# program reads, at the defaults the program has.
#   check-config-file.sh BINARY CONFIG_FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
binary=$1
file=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The settings dump and every warning or error of a run that reads the file.
run() { # config
  env -i PATH=/usr/bin:/bin NO_COLOR=1 "$binary" list --item x --config "$1" 2>&1 |
    grep -E ' (DBG config|WRN|ERR) |^Error' | sed -E 's/^[0-9:]+[AP]M //'
}
# Only what the file sets shows in the dump: the item to read and the debug
# lines, and a memcached where nothing listens, are given on top of it.
defaults=$(env -i PATH=/usr/bin:/bin NO_COLOR=1 "$binary" list --item x --config "" \
  --verbose debug --memcached 127.0.0.1:1 2>&1 | grep ' DBG config ' | sed -E 's/^[0-9:]+[AP]M //')
check "the defaults' dump is there" test -n "$defaults"

{ cat "$file"; printf 'verbose: debug\nmemcached: 127.0.0.1:1\n'; } >"$scratch/as-shipped.yaml"
expect_equal "as shipped, the file sets nothing and warns of nothing" \
  "$defaults"$'\n'"ERR dial tcp 127.0.0.1:1: connect: connection refused app=dialstow server=memcached" \
  "$(run "$scratch/as-shipped.yaml")"

# Every "#name: value" line uncommented: known names, the defaults' values.
sed -E 's/^#([a-z]+: )/\1/' "$file" >"$scratch/uncommented.yaml"
check "the file has commented settings" grep -qE '^[a-z]+: ' "$scratch/uncommented.yaml"
{ grep -vE '^(verbose|memcached):' "$scratch/uncommented.yaml"; printf 'verbose: debug\nmemcached: 127.0.0.1:1\n'; } \
  >"$scratch/every-setting.yaml"
expect_equal "uncommented, every name is a setting at its default" \
  "$defaults"$'\n'"ERR dial tcp 127.0.0.1:1: connect: connection refused app=dialstow server=memcached" \
  "$(run "$scratch/every-setting.yaml")"

finish
