#!/usr/bin/env bash
# The demo beside an installed dialstow and another cache: it reads neither
# the configuration file at the program's built-in path nor the caller's
# setting variables, and with DIALSTOW_MEMCACHED_PORT its load lands in a
# memcached of its own on that port. Its servers are its own, on free ports
# under a state folder of its own. The installed file is a stand-in, seen
# only inside a private mount namespace: nothing is written where an
# installed program or another test would read it.
#   demo_own_settings_test.sh DIALSTOW_BINARY
set -euo pipefail
binary=${1:?the dialstow binary}
root=$(cd "$(dirname "$0")/../.." && pwd)

if [[ -z ${DIALSTOW_DEMO_TEST_NAMESPACE:-} ]]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (unshare -m needs root)"
    exit 77
  fi
  DIALSTOW_DEMO_TEST_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/dialstow-demo-settings.XXXXXX)
state=$work/state
failures=0
cleanup() {
  local pidfile
  for pidfile in "$state"/memcached-*.pid; do
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  "$root/scripts/services" instance-stop "$state/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

free_port() { # ports to avoid...
  local candidate
  # Below the kernel's ports for outgoing connections (32768 and up), one
  # of which no listener shows yet a server cannot bind.
  for candidate in $(shuf -i 20000-29999 -n 64); do
    [[ " $* " == *" $candidate "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  echo "no free port" >&2; return 1
}
db_port=$(free_port)
mc_port=$(free_port "$db_port")
decoy_port=$(free_port "$db_port" "$mc_port")

# The installed file, where this build's program looks for it: every line a
# setting the demo must not take. The folder that would hold it is replaced,
# in this namespace only, by a copy that holds the stand-in.
installed=$(env -i PATH=/usr/bin:/bin "$binary" --help |
  sed -nE 's/.*--config string .*\(default "([^"]*)"\)$/\1/p')
[[ $installed == /* ]] || { echo "no built-in configuration path in the help" >&2; exit 1; }
parent=$(dirname "$installed")
shadowed=$parent
while [[ ! -d $shadowed ]]; do shadowed=$(dirname "$shadowed"); done
mkdir "$work/shadow"
cp -a "$shadowed/." "$work/shadow/"
mount --bind "$work/shadow" "$shadowed"
mkdir -p "$parent"
cat >"$installed" <<SETTINGS
interval: 5
memcached: 127.0.0.1:$decoy_port
dbport: 1
dbtls: verify
dbca: /nonexistent/ca.pem
filter: 'no key matches this'
SETTINGS
[[ $(env -i PATH=/usr/bin:/bin "$binary" list --verbose debug 2>&1) == *"interval:5 "* ]] ||
  fail "the program does not read the stand-in at $installed, so this test shows nothing"

# The caller's environment names settings too; the demo is not to take them.
status=0
out=$(env DIALSTOW_BIN="$binary" DIALSTOW_STATE="$state" DIALSTOW_DB_PORT="$db_port" \
  DIALSTOW_MEMCACHED_PORT="$mc_port" INTERVAL=7 MEMCACHED="127.0.0.1:$decoy_port" DBTLS=verify \
  ITEM=sw:u:nobody NO_COLOR=1 timeout 300 "$root/scripts/demo" 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "the demo ended with status $status"
config_line=$(grep -m1 ' DBG config ' <<<"$out" || true)
for want in "dbport:$db_port " "memcached:127.0.0.1:$mc_port " "dbtls:off " "interval:10 " "filter: "; do
  [[ $config_line == *" $want"* || $config_line == *"{$want"* ]] ||
    fail "the load's settings lack '$want': $config_line"
done
[[ $out == *"exit status: 0"* ]] || fail "the demo's load failed: $out"
[[ $out != *"$decoy_port"* ]] || fail "the demo used the installed file's or the caller's memcached: $out"
[[ $out == *"sw:q:"* && $out == *"sw:u:globex"* ]] || fail "the demo's listings show no keys: $out"
[[ -f $state/memcached-$mc_port.pid && ! -e $state/memcached-11212.pid ]] ||
  fail "the demo's memcached is not the one on port $mc_port"
# The records are in the demo's own memcached.
record=$(env -i PATH=/usr/bin:/bin "$binary" list --item sw:u:acme-201 --config "" \
  --memcached "127.0.0.1:$mc_port" 2>&1) || fail "reading the demo's memcached on $mc_port: $record"
[[ -n $record && $record == *"|"* ]] || fail "no record sw:u:acme-201 on port $mc_port: $record"

if ((failures > 0)); then exit 1; fi
echo "ok: the demo kept to its own settings and ports, whatever is installed or set"
