#!/usr/bin/env bash
# The systemd unit passes `systemd-analyze verify` without a single message,
# and keeps the promises the README makes about it.
#   check-unit.sh UNIT [BINARY]   (BINARY stands in for the ExecStart path,
#   which verify insists exists; default: a stub)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
unit=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

exec_line=$(grep '^ExecStart=' "$unit")
check "ExecStart runs watch with the built-in configuration path" \
  grep -Eq '^ExecStart=/[^ ]*/dialstow watch$' <<<"$exec_line"
check "no password on the command line" bash -c "! grep -qi -- '--password' '$unit'"
for directive in Type=notify NotifyAccess=main Restart=on-failure DynamicUser=yes \
  EnvironmentFile=-/etc/default/dialstow NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes PrivateDevices=yes ProtectKernelTunables=yes \
  ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" RestrictNamespaces=yes \
  LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallFilter=@system-service \
  CapabilityBoundingSet=; do
  check "$directive" grep -qx -- "$directive" "$unit"
done
check "a watchdog period is set" grep -Eq '^WatchdogSec=[1-9][0-9]*(s|min)?$' "$unit"

# A start that fails at once (a configuration error) is retried every
# RestartSec; the start limit must be reached within its interval by those
# retries, or they go on for ever.
seconds() {
  local v=${1:-}
  case $v in
  *min) echo $((${v%min} * 60)) ;;
  *s) echo "${v%s}" ;;
  *) echo "$v" ;;
  esac
}
restart=$(seconds "$(sed -n 's/^RestartSec=//p' "$unit")")
limit_interval=$(seconds "$(sed -n 's/^StartLimitIntervalSec=//p' "$unit")")
burst=$(sed -n 's/^StartLimitBurst=//p' "$unit")
check "start limits are set in [Unit]" bash -c \
  "sed -n '/^\[Unit\]/,/^\[/p' '$unit' | grep -q '^StartLimitIntervalSec=' &&
   sed -n '/^\[Unit\]/,/^\[/p' '$unit' | grep -q '^StartLimitBurst='"
check "failing starts hit the start limit" \
  test "$((${burst:-0} * ${restart:-0}))" -lt "${limit_interval:-0}"

if command -v systemd-analyze >/dev/null; then
  binary=${2:-}
  if [[ -z $binary ]]; then
    binary=$scratch/dialstow
    printf '#!/bin/sh\nexit 0\n' >"$binary"
    chmod +x "$binary"
  fi
  exec_path=${exec_line#ExecStart=}
  exec_path=${exec_path%% *}
  sed "s|^ExecStart=$exec_path |ExecStart=$binary |" "$unit" >"$scratch/dialstow.service"
  out=$(cd "$scratch" && systemd-analyze verify --man=no "$scratch/dialstow.service" 2>&1)
  status=$?
  expect_equal "systemd-analyze verify: status" 0 "$status"
  expect_equal "systemd-analyze verify: no message" "" "$out"
else
  echo "systemd-analyze is not installed here: the unit was not verified by systemd"
fi
finish
