#!/usr/bin/env bash
# scripts/check-layers over a small tree of its own: includes that point
# down pass, in either form; one planted include against the layers, quoted
# or in angle brackets, fails the check and is named.
#   check-layers-test.sh <path of scripts/check-layers>
set -euo pipefail
checker=${1:?the path of scripts/check-layers}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A tree that holds to the layers: store uses platform/text, a platform part
# uses the top of platform/, a room of service the rooms below it, and
# system headers are ignored in either form.
fresh_tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/scripts" "$tmp/tree/src/platform/text" "$tmp/tree/src/platform/log" \
    "$tmp/tree/src/store" "$tmp/tree/src/service/plan" "$tmp/tree/src/service/cycle" \
    "$tmp/tree/src/service/changes" "$tmp/tree/src/cmd"
  cp "$checker" "$tmp/tree/scripts/check-layers"
  printf '#pragma once\n#include <string>\n' >"$tmp/tree/src/platform/text/quote.h"
  printf '#include "platform/error.h"\n#include "platform/text/quote.h"\n' \
    >"$tmp/tree/src/platform/log/log.cpp"
  printf '#include <mysql.h>\n#include <vector>\n#include <sys/socket.h>\n#include "platform/text/quote.h"\n#include <platform/text/quote.h>\n' \
    >"$tmp/tree/src/store/pool.cpp"
  printf '#include "store/pool.h"\n#include <store/pool.h>\n' >"$tmp/tree/src/service/plan/cycle.cpp"
  # Rooms of service use rooms below their own, and their own.
  printf '#include "service/plan/cycle.h"\n#include "service/cache/lane.h"\n#include "service/cycle/ledger.h"\n' \
    >"$tmp/tree/src/service/cycle/load_cycle.cpp"
  printf '#include "service/plan/cycle.h"\n' >"$tmp/tree/src/service/changes/binlog.cpp"
}

fail=0
fresh_tree
if ! out=$("$tmp/tree/scripts/check-layers" 2>&1); then
  echo "FAIL: a tree that holds to the layers is refused: $out"
  fail=1
fi

# file | planted include | what the failure names
cases=(
  'src/store/pool.cpp|#include <service/cycle.h>|src/store/pool.cpp:6: store includes service/cycle.h from a layer not below its own'
  'src/store/pool.cpp|  #  include <cmd/root.h>|src/store/pool.cpp:6: store includes cmd/root.h from a layer not below its own'
  'src/service/plan/cycle.cpp|#include <cmd/watch.h>|src/service/plan/cycle.cpp:3: service includes cmd/watch.h from a layer not below its own'
  'src/service/plan/cycle.cpp|#include "service/cycle/ledger.h"|src/service/plan/cycle.cpp:3: service/plan includes service/cycle/ledger.h from a room not below its own'
  'src/service/changes/binlog.cpp|#include "service/cache/lane.h"|src/service/changes/binlog.cpp:2: service/changes includes service/cache/lane.h from a room not below its own'
  'src/platform/log/log.cpp|#include <platform/settings/reader.h>|src/platform/log/log.cpp:3: platform/log includes platform/settings/reader.h from another platform part'
  'src/store/pool.cpp|#include "service/cycle.h"|src/store/pool.cpp:6: store includes service/cycle.h from a layer not below its own'
)
for row in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$row"
  fresh_tree
  echo "$include" >>"$tmp/tree/$file"
  if out=$("$tmp/tree/scripts/check-layers" 2>&1); then
    echo "FAIL: '$include' in $file passes the check"
    fail=1
  elif [[ $out != *"$want"* ]]; then
    echo "FAIL: '$include' in $file: the check says: $out"
    fail=1
  fi
done

((fail == 0)) && echo "check-layers: ${#cases[@]} planted includes caught, the clean tree passes"
exit $fail
