#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a scratch root
# and checks what an operator gets: the files in their places, the declared
# dependencies, the maintainer scripts, and a binary that behaves like the
# one that was built.
#   check-package.sh BUILD_DIR BUILT_BINARY
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$1
built=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB"
  finish
  exit 1
fi
debs=("$scratch"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "cpack made exactly one .deb (found: ${debs[*]})"
  finish
  exit 1
fi
deb=${debs[0]}
pass "cpack -G DEB made $(basename "$deb")"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
listing=$(dpkg-deb -c "$deb")

# Files and their modes, as tar lists them: "mode owner path".
mode_of() { awk -v p="./$1" '$6 == p { print $1, $2 }' <<<"$listing"; }
expect_file() { # path mode
  expect_equal "$1 is shipped, $2 root/root" "$2 root/root" "$(mode_of "$1")"
}
expect_file usr/bin/dialstow -rwxr-xr-x
expect_file lib/systemd/system/dialstow.service -rw-r--r--
expect_file etc/vantorel/dialstow.yaml.example -rw-r--r--
expect_file etc/default/dialstow -rw-------
expect_file usr/share/bash-completion/completions/dialstow -rw-r--r--
expect_file usr/share/zsh/vendor-completions/_dialstow -rw-r--r--
expect_file usr/share/fish/vendor_completions.d/dialstow.fish -rw-r--r--
expect_file usr/share/man/man1/dialstow.1.gz -rw-r--r--
check "no dialstow.yaml is shipped (an operator's file is never overwritten)" \
  bash -c "! grep -q 'vantorel/dialstow.yaml\$' <<<\"\$1\"" _ "$listing"
check "nothing is shipped under /usr/local" bash -c "! grep -q ' \./usr/local' <<<\"\$1\"" _ "$listing"

# Declared dependencies: the shared libraries the binary links, and nc.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for pattern in 'libmariadb3' 'libre2-[0-9]+' 'libyaml-cpp[0-9.]+' 'libsystemd0' 'netcat-openbsd'; do
  check "Depends names $pattern" grep -Eq "(^|, )$pattern( |,|\$)" <<<"$depends"
done
check "the package is for this machine's architecture" \
  test "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
expect_equal "conffiles" $'/etc/default/dialstow\n/etc/vantorel/dialstow.yaml.example' \
  "$(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  check "$script is executable and parses" bash -c "test -x '$control/$script' && sh -n '$control/$script'"
done

# The unpacked binary finds its libraries on this system and answers like
# the built one.
packaged=$root/usr/bin/dialstow
missing=$(ldd "$packaged" | grep 'not found')
expect_equal "every library of the packaged binary resolves" "" "$missing"
help_cases=("" "--help" "help load" "watch --help" "list --help" "completion --help")
for args in "${help_cases[@]}"; do
  # shellcheck disable=SC2086
  want=$(env -i PATH=/usr/bin:/bin "$built" $args 2>&1; echo "status $?")
  # shellcheck disable=SC2086
  got=$(env -i PATH=/usr/bin:/bin "$packaged" $args 2>&1; echo "status $?")
  expect_equal "'dialstow $args' of the package matches the built binary" "$want" "$got"
done

# Every flag default the binary announces is the commented default in the
# example configuration, and every flag is documented in the manual page.
flags=$( { "$packaged" --help; "$packaged" watch --help; "$packaged" list --help; } |
  grep -E '^ +(-[a-z], )?--[a-z]+ ' | sed -E 's/^ +(-[a-z], )?--//' | sort -u -k1,1)
check "the help lists the settings" test -n "$flags"
page=$(zcat "$root/usr/share/man/man1/dialstow.1.gz")
version=$(dpkg-deb -f "$deb" Version)
check "the manual page is that of version $version" \
  grep -q "^\\.TH DIALSTOW 1 .* \"dialstow $version\"" <<<"$page"
while read -r name rest; do
  [[ $name == help ]] && continue
  check "the manual page documents --$name" grep -q -- "\\\\-\\\\-$name" <<<"$page"
  # --config names the file and --version is no setting: neither is in the file.
  [[ $name == config || $name == version ]] && continue
  # The help shows no default that is zero or empty.
  default='""'
  [[ $rest == int\ * ]] && default=0
  if [[ $rest =~ \(default\ \"([^\"]*)\"\) ]]; then
    default=${BASH_REMATCH[1]}
  elif [[ $rest =~ \(default\ ([^\)]*)\) ]]; then
    default=${BASH_REMATCH[1]}
  fi
  check "the example configuration has '#$name: $default'" \
    grep -qxF "#$name: $default" "$root/etc/vantorel/dialstow.yaml.example"
  check "the manual page documents ${name^^}" grep -q "^\\.B ${name^^}\$" <<<"$page"
done <<<"$flags"

# A plain `cmake --install` keeps everything under its prefix, with the unit
# pointing at the program's default configuration path, and never replaces
# an operator's files.
inst=$scratch/install
mkdir -p "$inst/usr/local/etc/vantorel" "$inst/etc/default"
echo "dbhost: db.operator.example" >"$inst/usr/local/etc/vantorel/dialstow.yaml"
echo "PASSWORD=operator-secret" >"$inst/etc/default/dialstow"
if DESTDIR=$inst cmake --install "$build" --prefix /usr/local >"$scratch/install.log" 2>&1 &&
  DESTDIR=$inst cmake --install "$build" --prefix /usr >>"$scratch/install.log" 2>&1; then
  pass "cmake --install with the prefixes /usr/local and /usr"
else
  cat "$scratch/install.log"
  fail "cmake --install with the prefixes /usr/local and /usr"
fi
for f in usr/local/bin/dialstow usr/local/etc/vantorel/dialstow.yaml.example \
  usr/local/share/bash-completion/completions/dialstow usr/local/share/zsh/vendor-completions/_dialstow \
  usr/local/share/fish/vendor_completions.d/dialstow.fish usr/local/share/man/man1/dialstow.1.gz \
  usr/local/lib/systemd/system/dialstow.service etc/vantorel/dialstow.yaml.example \
  lib/systemd/system/dialstow.service; do
  check "cmake --install put $f" test -s "$inst/$f"
done
expect_equal "the /usr/local unit reads the program's default configuration path" \
  "ExecStart=/usr/local/bin/dialstow watch --config /usr/local/etc/vantorel/dialstow.yaml" \
  "$(grep '^ExecStart=' "$inst/usr/local/lib/systemd/system/dialstow.service")"
expect_equal "an existing dialstow.yaml is left as it was" "dbhost: db.operator.example" \
  "$(cat "$inst/usr/local/etc/vantorel/dialstow.yaml")"
expect_equal "an existing /etc/default/dialstow is left as it was" "PASSWORD=operator-secret" \
  "$(cat "$inst/etc/default/dialstow")"
check "nothing of a /usr/local install lands in /etc/default" test ! -e "$inst/usr/local/etc/default"

# The installed pieces, checked where the package put them.
unit=$root/lib/systemd/system/dialstow.service
expect_equal "the unit starts the packaged binary with the packaged configuration" \
  "ExecStart=/usr/bin/dialstow watch --config /etc/vantorel/dialstow.yaml" \
  "$(grep '^ExecStart=' "$unit")"
run_sub() { # name command...: a helper check, its summary folded into this one
  local out
  if out=$("$@" 2>&1); then pass "$(basename "$1"): $(tail -1 <<<"$out")"; else echo "$out"; fail "$(basename "$1")"; fi
}
run_sub "$here/check-unit.sh" "$unit" "$packaged"
run_sub "$here/check-manpage.sh" "$root/usr/share/man/man1/dialstow.1.gz"
run_sub "$here/check-bash-completion.sh" "$root/usr/share/bash-completion/completions/dialstow" \
  "$root/usr/bin"
for shell in zsh fish; do
  file=$root/usr/share/zsh/vendor-completions/_dialstow
  [[ $shell == fish ]] && file=$root/usr/share/fish/vendor_completions.d/dialstow.fish
  check "the $shell completion names dialstow" grep -q dialstow "$file"
  if command -v "$shell" >/dev/null; then
    check "the $shell completion parses" "$shell" -n "$file"
  fi
done

finish
