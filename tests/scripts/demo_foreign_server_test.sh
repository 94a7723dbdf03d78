#!/usr/bin/env bash
# The demo and the test servers on a MariaDB they did not start: a pbxconf
# they did not make is neither dropped nor replaced, a server that refuses
# their user gets no user or grant, and each refusal names the server and
# ends with a failure status. A pbxconf that carries their comment is theirs
# to replace. The "foreign" server is a private instance on a free port.
#   demo_foreign_server_test.sh DIALSTOW_BINARY
set -euo pipefail
binary=${1:?the dialstow binary}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/dialstow-demo-test.XXXXXX)
foreign=$work/foreign
failures=0

cleanup() {
  "$root/scripts/services" instance-stop "$foreign" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

port=
# Below the kernel's ports for outgoing connections (32768 and up), one of
# which no listener shows yet a server cannot bind.
for candidate in $(shuf -i 20000-29999 -n 64); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n $port ]] || { echo "no free port" >&2; exit 1; }

"$root/scripts/services" instance-start 127.0.0.1 "$foreign" "$port"
as_root() { mariadb --no-defaults -S "$foreign/mariadb.sock" -u root -N -B -e "$1"; }
as_root "CREATE DATABASE pbxconf; CREATE TABLE pbxconf.precious (v INT); INSERT INTO pbxconf.precious VALUES (42)"
version=$(as_root "select version()")

# The demo, pointed at that server through a state folder of its own.
export DIALSTOW_STATE=$work/state DIALSTOW_DB_PORT=$port
status=0
out=$(DIALSTOW_BIN=$binary timeout 120 "$root/scripts/demo" 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "the demo ended with status 0 on a foreign pbxconf"
[[ $out == *"refusing to replace pbxconf on MariaDB ${version}"*" at 127.0.0.1:$port:"* ]] ||
  fail "the refusal does not name the server ($version at 127.0.0.1:$port): $out"
[[ $out == *"its pbxconf (1 tables) does not carry the comment"*"nothing was changed"* ]] ||
  fail "the refusal does not say what it found: $out"
[[ $out != *"dialstow load"* ]] || fail "the demo went on after the refusal: $out"
[[ $(as_root "select v from pbxconf.precious") == 42 ]] || fail "the foreign pbxconf was changed"
[[ ! -e $work/state/memcached-11212.pid && ! -e $work/state/memcached-socket.pid ]] ||
  fail "the demo started memcached before it refused"

# A server that refuses the test user gets no user: the script would need
# its root login to give one.
# (Another login from 127.0.0.1 keeps the server greeting that address.)
as_root "DROP USER 'dialstow'@'127.0.0.1'; DROP USER 'dialstow'@'localhost';
  CREATE USER 'pbx'@'127.0.0.1' IDENTIFIED BY 'pbx-secret'"
status=0
out=$(timeout 60 "$root/scripts/services" start 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "services start ended with status 0 on a server that refuses its user"
[[ $out == *"refusing to use MariaDB ${version}"*" on 127.0.0.1:$port:"*"refuses user dialstow; nothing was changed on it"* ]] ||
  fail "the refusal does not name the server and the user: $out"
[[ $(as_root "select count(*) from mysql.user where user = 'dialstow'") == 0 ]] ||
  fail "services start created its user on a foreign server"

# A pbxconf with the scripts' comment is theirs: the sample replaces it.
as_root "CREATE USER 'dialstow'@'127.0.0.1' IDENTIFIED BY 'dialstow';
  GRANT ALL PRIVILEGES ON pbxconf.* TO 'dialstow'@'127.0.0.1'"
as_root "ALTER DATABASE pbxconf COMMENT 'made by dialstow scripts/services'"
status=0
out=$(timeout 120 "$root/scripts/services" sample 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "the sample refused a pbxconf it had made: $out"
[[ $(as_root "select count(*) from information_schema.tables where table_schema = 'pbxconf' and table_name = 'precious'") == 0 ]] ||
  fail "the sample did not replace its own pbxconf"
[[ $(as_root "select schema_comment from information_schema.schemata where schema_name = 'pbxconf'") == "made by dialstow scripts/services" ]] ||
  fail "the replaced pbxconf lost its comment"

if ((failures > 0)); then exit 1; fi
echo "ok: nothing foreign dropped or granted; the scripts' own pbxconf replaced"
