#!/usr/bin/env bash
# The service's environment file /etc/default/dialstow names, commented, every
# setting `dialstow watch` reads, each at the default the program announces,
# and nothing else; uncommented as it is, it changes nothing and warns of
# nothing.
#   check-default-file.sh BINARY DEFAULT_FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
binary=$1
file=$2

# "name default" for every setting of watch, as its help announces them
# (the help shows no default that is zero or empty).
settings=$(env -i PATH=/usr/bin:/bin "$binary" watch --help |
  grep -E '^ +(-[a-z], )?--[a-z]+ ' | sed -E 's/^ +(-[a-z], )?--//' | sort -u -k1,1 |
  while read -r name kind rest; do
    [[ $name == config || $name == help ]] && continue
    default=
    [[ $kind == int ]] && default=0
    if [[ $rest =~ \(default\ \"([^\"]*)\"\) ]]; then
      default=${BASH_REMATCH[1]}
    elif [[ $rest =~ \(default\ ([^\)]*)\) ]]; then
      default=${BASH_REMATCH[1]}
    fi
    echo "$name $default"
  done)
check "watch's help lists its settings" grep -q '^serverid ' <<<"$settings"

commented=$(sed -nE 's/^#([A-Z]+)=(.*)$/\1 \2/p' "$file")
expect_equal "the file has one commented line per setting of watch, in capitals, at its default" \
  "$(tr '[:lower:]' '[:upper:]' <<<"$settings" | cut -d' ' -f1 | sort)" \
  "$(cut -d' ' -f1 <<<"$commented" | sort)"
while read -r name default; do
  check "the file has '#${name^^}=$default'" grep -qxF "#${name^^}=$default" "$file"
done <<<"$settings"
check "every line is a comment or blank" bash -c "! grep -vqE '^(#.*)?$' '$file'"

# The settings dump and every warning of a run whose environment is the
# file's lines uncommented; the run reads no configuration file, and its
# debug lines and a memcached where nothing listens are flags on top.
run() { # VAR=value...
  env -i PATH=/usr/bin:/bin NO_COLOR=1 "$@" "$binary" list --item x --config "" --verbose debug \
    --memcached 127.0.0.1:1 2>&1 | grep -E ' (DBG config|WRN) |^Error' | sed -E 's/^[0-9:]+[AP]M //'
}
mapfile -t assignments < <(sed -nE 's/^#([A-Z]+=.*)$/\1/p' "$file")
defaults=$(run)
check "the defaults' dump is there" grep -q 'DBG config' <<<"$defaults"
expect_equal "uncommented, the file sets every setting to its default and warns of nothing" \
  "$defaults" "$(run "${assignments[@]}")"
# The comparison can tell: a value off its default shows in the dump.
check "a value set in the environment shows in the dump" grep -q ' interval:7 ' <<<"$(run INTERVAL=7)"

finish
