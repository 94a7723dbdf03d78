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

# The metrics comment names every endpoint `watch --metrics` serves, as its
# landing page at "/" lists them. No database or cache answers this watch.
env -i PATH=/usr/bin:/bin NO_COLOR=1 "$binary" watch --config "" --metrics 127.0.0.1:0 \
  --dbhost 127.0.0.1 --dbport 1 --memcached 127.0.0.1:1 >"$scratch/watch.log" 2>&1 &
watcher=$!
trap 'kill "$watcher" 2>/dev/null; rm -rf "$scratch"' EXIT
port=
for _ in $(seq 300); do
  port=$(sed -nE 's/.*port the system chose.*port=([0-9]+).*/\1/p' "$scratch/watch.log")
  [[ -n $port ]] || ! kill -0 "$watcher" 2>/dev/null && break
  sleep 0.1
done
check "watch tells the port it serves on" test -n "$port"
endpoints=$(curl -sS --max-time 10 "http://127.0.0.1:$port/" | grep -oE 'href="/[a-z]+"' | cut -d'"' -f2)
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
check "the landing page lists the endpoints" grep -q /metrics <<<"$endpoints"
comment=$(sed -n '/^# watch: serve /,/^#metrics:/p' "$file")
for endpoint in $endpoints; do
  check "the metrics comment names $endpoint" grep -q -- "$endpoint\b" <<<"$comment"
done

finish
