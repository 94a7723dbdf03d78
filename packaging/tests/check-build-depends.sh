#!/usr/bin/env bash
# Every library the package's build finds (find_package and pkg_check_modules
# in the tree's CMake files) comes from a Debian package named in
# debian/control's Build-Depends, so that a clean build (sbuild, pbuilder, a
# distribution's builders) has it. The package providing each one is asked of
# dpkg, from the file CMake reads (the .pc file, the package configuration
# file), so a library is never matched by a guessed name.
#   check-build-depends.sh SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
src=${1:?the source tree}

# Build-Depends without versions, architectures or profiles; each
# alternative counts.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Za-z-]*:/p' "$src/debian/control" | sed '$d' |
  sed 's/^Build-Depends://' | tr ',|' '\n\n' | sed -E 's/[[(<].*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
check "debian/control has Build-Depends" test -n "$build_depends"

# The package's build configures neither the tests nor the fuzz targets
# (debian/rules), so their CMake files are left out.
mapfile -t cmake_files < <(cd "$src" && find . \( -path ./build\* -o -path ./tests -o -path ./fuzz \
  -o -path ./.git \) -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print | sort)
calls=$(cd "$src" && cat "${cmake_files[@]}" | tr '\n' ' ' |
  grep -oE '(find_package|pkg_check_modules)\([^)]*\)')
check "the CMake files find libraries" test -n "$calls"

provider() { # file: the Debian package that ships it
  dpkg -S "$(realpath "$1")" 2>/dev/null | head -n 1 | cut -d: -f1
}
require() { # what package
  if [[ -z $2 ]]; then
    fail "$1: no Debian package ships it on this machine"
  elif grep -qxF "$2" <<<"$build_depends"; then
    pass "$1 comes from $2, a Build-Depends"
  else
    fail "$1 comes from $2, which debian/control's Build-Depends does not name"
  fi
}

while read -r call; do
  [[ -n $call ]] || continue
  args=$(sed -E 's/^[a-z_]+\(//; s/\)$//' <<<"$call")
  read -r -a words <<<"$args"
  case $call in
    pkg_check_modules*)
      for module in "${words[@]:1}"; do
        [[ $module =~ ^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$ ]] && continue
        module=${module%%[<>=]*}
        dir=$(pkg-config --variable=pcfiledir "$module" 2>/dev/null)
        require "pkg-config module $module" "$( [[ -n $dir ]] && provider "$dir/$module.pc")"
      done
      ;;
    find_package*)
      name=${words[0]}
      case $name in
        # The C library's threads come with build-essential, which every
        # Debian build has without naming it.
        Threads) pass "find_package(Threads): the C library (build-essential)"; continue ;;
        # The program, from pkg-config or from pkgconf (which provides
        # pkg-config; Debian 12 has both, later releases only pkgconf).
        PkgConfig)
          check "find_package(PkgConfig): Build-Depends names pkg-config or pkgconf" \
            grep -qxE 'pkg-?conf(ig)?' <<<"$build_depends"
          continue
          ;;
      esac
      lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
      config=$(find /usr/lib /usr/share -path "*/cmake/*" \( -name "${name}Config.cmake" \
        -o -name "${lower}-config.cmake" -o -name "Find${name}.cmake" \) 2>/dev/null | sort | head -n 1)
      require "find_package($name)" "$( [[ -n $config ]] && provider "$config")"
      ;;
  esac
done <<<"$calls"

finish
