#!/usr/bin/env bash
# Builds the Debian package from the source tree the Debian way
# (scripts/package: dpkg-buildpackage with debhelper), runs lintian on it,
# unpacks it into a scratch root and checks what an operator gets: the files
# in their places, the declared dependencies, the maintainer scripts, and a
# binary that behaves like the one that was built. Then installs, purges and
# reinstalls it on this machine (root only) and checks that a purge leaves
# nothing of it behind.
#   check-package.sh BUILD_DIR BUILT_BINARY
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source_dir=$(cd "$here/../.." && pwd)
build=$1
built=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! "$source_dir/scripts/package" "$scratch/out" >"$scratch/package.log" 2>&1; then
  cat "$scratch/package.log"
  fail "scripts/package"
  finish
  exit 1
fi
debs=("$scratch"/out/dialstow_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "scripts/package made exactly one .deb (found: ${debs[*]})"
  finish
  exit 1
fi
deb=${debs[0]}
pass "scripts/package made $(basename "$deb")"

# The .changes and .buildinfo stay beside the .deb, as dpkg-buildpackage
# leaves them, and every file the .changes lists is there as it says.
changes=${deb%.deb}.changes
check "the .changes is kept beside the .deb" test -s "$changes"
check "the .buildinfo is kept beside the .deb" test -s "${deb%.deb}.buildinfo"
sums=$(awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f && NF == 3 { print $1 "  " $3 }' \
  "$changes" 2>/dev/null)
check "the .changes lists the .deb and the .buildinfo" \
  bash -c 'grep -q " ${2##*/}\$" <<<"$1" && grep -q " ${3##*/}\$" <<<"$1"' _ "$sums" "$deb" \
  "${deb%.deb}.buildinfo"
check "every file the .changes lists is beside it, with its checksum" \
  bash -c 'cd "$1" && sha256sum --check --quiet --strict <<<"$2"' _ "$scratch/out" "$sums"

# lintian as a distribution would run it: any error or warning fails.
lint=$(lintian --fail-on error,warning --display-level '>=warning' "$deb" 2>&1)
status=$?
expect_equal "lintian: status" 0 "$status"
expect_equal "lintian: no error or warning" "" "$(grep -E '^[EW]: ' <<<"$lint")"

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# Built with the distribution's hardening flags: full RELRO (-z relro -z now)
# and the checked functions of _FORTIFY_SOURCE.
elf=$(readelf -dW --dyn-syms "$root/usr/bin/dialstow" 2>&1)
check "the packaged binary is linked with -z now" grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$elf"
check "the packaged binary uses the fortified functions" grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$elf"
listing=$(dpkg-deb -c "$deb")

# Files and their modes, as tar lists them: "mode owner path".
mode_of() { awk -v p="./$1" '$6 == p { print $1, $2 }' <<<"$listing"; }
expect_file() { # path mode
  expect_equal "$1 is shipped, $2 root/root" "$2 root/root" "$(mode_of "$1")"
}
expect_file usr/bin/dialstow -rwxr-xr-x
expect_file lib/systemd/system/dialstow.service -rw-r--r--
expect_file etc/vantorel/dialstow.yaml -rw-r--r--
expect_file etc/default/dialstow -rw-------
expect_file usr/share/bash-completion/completions/dialstow -rw-r--r--
expect_file usr/share/zsh/vendor-completions/_dialstow -rw-r--r--
expect_file usr/share/fish/vendor_completions.d/dialstow.fish -rw-r--r--
expect_file usr/share/man/man1/dialstow.1.gz -rw-r--r--
expect_file usr/share/doc/dialstow/examples/dialstow.rules.yml -rw-r--r--
check "no dialstow.yaml.example is shipped (the conffile is the commented file)" \
  bash -c "! grep -q 'dialstow.yaml.example' <<<\"\$1\"" _ "$listing"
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
expect_equal "conffiles" $'/etc/default/dialstow\n/etc/vantorel/dialstow.yaml' \
  "$(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  check "$script is executable and parses" bash -c "test -x '$control/$script' && sh -n '$control/$script'"
done

# The unpacked binary finds its libraries on this system and answers like
# the built one.
packaged=$root/usr/bin/dialstow
missing=$(ldd "$packaged" | grep 'not found')
expect_equal "every library of the packaged binary resolves" "" "$missing"
# The package's built-in configuration path is that of a /usr install; the
# built binary shows its own.
built_config=$(env -i PATH=/usr/bin:/bin "$built" --help | sed -nE 's/.*--config string .*\(default "([^"]*)"\)$/\1/p')
check "the built binary names its built-in configuration path" test -n "$built_config"
check "the package's help names /etc/vantorel/dialstow.yaml" \
  bash -c "env -i PATH=/usr/bin:/bin '$root/usr/bin/dialstow' --help | grep -qF '(default \"/etc/vantorel/dialstow.yaml\")'"
help_cases=("" "--help" "help load" "watch --help" "list --help" "completion --help")
for args in "${help_cases[@]}"; do
  # shellcheck disable=SC2086
  want=$(env -i PATH=/usr/bin:/bin "$built" $args 2>&1 | sed "s|\"$built_config\"|\"/etc/vantorel/dialstow.yaml\"|"; echo "status ${PIPESTATUS[0]}")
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
expect_equal "the package's version is the program's" "dialstow $version" \
  "$(env -i PATH=/usr/bin:/bin "$packaged" version | head -n 1)"
check "the manual page is that of version $version" \
  grep -q "^\\.TH DIALSTOW 1 .* \"dialstow $version\"" <<<"$page"
check "the manual page names the package's configuration path" \
  grep -q "^\\.IR /etc/vantorel/dialstow.yaml" <<<"$page"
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
    grep -qxF "#$name: $default" "$root/etc/vantorel/dialstow.yaml"
  check "the manual page documents ${name^^}" grep -q "^\\.B ${name^^}\$" <<<"$page"
done <<<"$flags"

# A plain `cmake --install` keeps everything under its prefix and never
# replaces an operator's files.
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
for f in usr/local/bin/dialstow etc/vantorel/dialstow.yaml \
  usr/local/share/bash-completion/completions/dialstow usr/local/share/zsh/vendor-completions/_dialstow \
  usr/local/share/fish/vendor_completions.d/dialstow.fish usr/local/share/man/man1/dialstow.1.gz \
  usr/local/lib/systemd/system/dialstow.service \
  lib/systemd/system/dialstow.service; do
  check "cmake --install put $f" test -s "$inst/$f"
done
expect_equal "the /usr/local unit starts the /usr/local program" \
  "ExecStart=/usr/local/bin/dialstow watch" \
  "$(grep '^ExecStart=' "$inst/usr/local/lib/systemd/system/dialstow.service")"
expect_equal "an existing dialstow.yaml is left as it was" "dbhost: db.operator.example" \
  "$(cat "$inst/usr/local/etc/vantorel/dialstow.yaml")"
expect_equal "an existing /etc/default/dialstow is left as it was" "PASSWORD=operator-secret" \
  "$(cat "$inst/etc/default/dialstow")"
check "nothing of a /usr/local install lands in /etc/default" test ! -e "$inst/usr/local/etc/default"

# The installed pieces, checked where the package put them.
unit=$root/lib/systemd/system/dialstow.service
expect_equal "the unit starts the packaged binary, which reads its built-in configuration path" \
  "ExecStart=/usr/bin/dialstow watch" \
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

# Install, purge and reinstall on this machine, as an operator would. Only
# as root, and never over a dialstow package that was here before.
installed() { dpkg-query -W -f='${db:Status-Abbrev}' dialstow 2>/dev/null | grep -q '^.[^n]'; }
package_files=(/usr/bin/dialstow /etc/default/dialstow /etc/vantorel/dialstow.yaml
  /lib/systemd/system/dialstow.service /usr/share/man/man1/dialstow.1.gz)
if [[ $(id -u) -ne 0 ]]; then
  fail "install, purge and reinstall need root (run as root, as CI does)"
elif installed; then
  fail "a dialstow package is already on this machine: not replacing it (dpkg --purge dialstow first)"
else
  cleanup_package() { installed && dpkg --purge dialstow >/dev/null 2>&1; rm -rf "$scratch"; }
  trap cleanup_package EXIT
  if dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then pass "dpkg -i"; else cat "$scratch/dpkg.log"; fail "dpkg -i"; fi
  for f in "${package_files[@]}"; do check "installed: $f" test -e "$f"; done
  expect_equal "installed: /etc/default/dialstow is root's only" "600 root" \
    "$(stat -c '%a %U' /etc/default/dialstow 2>/dev/null)"
  check "the service is neither enabled nor started by the install" \
    test ! -e /etc/systemd/system/multi-user.target.wants/dialstow.service
  # The shipped file, all comments, changes nothing: the run shows the
  # defaults.
  untouched=$(NO_COLOR=1 env -i PATH=/usr/bin:/bin dialstow list --verbose debug --memcached 127.0.0.1:1 2>&1)
  check "the shipped dialstow.yaml parses and sets nothing" \
    grep -q 'config {dbhost:localhost dbport:3306 dbuser:root database:pbxconf dbtls:off ' <<<"$untouched"
  # A command typed by hand reads the package's configuration file without
  # --config; the operator's edit survives a reinstall of the package.
  printf 'verbose: debug\nmemcached: 127.0.0.1:1\nitem: from-the-package-file\n' >>/etc/vantorel/dialstow.yaml
  typed=$(NO_COLOR=1 env -i PATH=/usr/bin:/bin dialstow list 2>&1)
  check "dialstow typed by hand reads /etc/vantorel/dialstow.yaml" \
    grep -q 'config {.* item:from-the-package-file[ }]' <<<"$typed"
  if dpkg -i "$deb" >>"$scratch/dpkg.log" 2>&1; then pass "dpkg -i over the installed package"; else cat "$scratch/dpkg.log"; fail "dpkg -i over the installed package"; fi
  check "the operator's edit of dialstow.yaml survives the reinstall" \
    grep -qx 'item: from-the-package-file' /etc/vantorel/dialstow.yaml
  if dpkg --purge dialstow >>"$scratch/dpkg.log" 2>&1; then pass "dpkg --purge"; else cat "$scratch/dpkg.log"; fail "dpkg --purge"; fi
  for f in "${package_files[@]}" /etc/vantorel; do check "purged: $f is gone" test ! -e "$f"; done
  check "purged: dpkg knows no dialstow" bash -c "! dpkg-query -W -f='\${db:Status-Abbrev}' dialstow 2>/dev/null | grep -q '^.[^n]'"
  if dpkg -i "$deb" >>"$scratch/dpkg.log" 2>&1; then pass "dpkg -i after the purge"; else cat "$scratch/dpkg.log"; fail "dpkg -i after the purge"; fi
  for f in "${package_files[@]}"; do check "reinstalled: $f" test -e "$f"; done
  expect_equal "reinstalled: /etc/default/dialstow is root's only" "600 root" \
    "$(stat -c '%a %U' /etc/default/dialstow 2>/dev/null)"
  if dpkg --purge dialstow >>"$scratch/dpkg.log" 2>&1; then pass "dpkg --purge again"; else cat "$scratch/dpkg.log"; fail "dpkg --purge again"; fi
  check "purged again: nothing left" bash -c "! ls ${package_files[*]} /etc/vantorel >/dev/null 2>&1"
fi

finish
