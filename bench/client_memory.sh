#!/usr/bin/env bash
# bench/client_memory.sh [BUILD_DIR] [MIB]: the resident memory of
# QRNPutVersion and QRNGetVersion on a large file (default 100 MiB) against a
# file server on loopback, in a store made in a temporary folder. Prints the
# peak resident size of each command in KiB and whether it stays under 20 MiB.
# BUILD_DIR defaults to build/main (scripts/build main); an unsanitised build
# is what the numbers mean (QRN_SERVER_PROGRAM may name the server program of
# another build). Exit status 0 when the round trip is byte-identical.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/main}
mib=${2:-100}
limit_kib=$((20 * 1024))
server=${QRN_SERVER_PROGRAM:-$build/QRNFileServer.m/QRNFileServer}
put=$build/QRNPutVersion.m/QRNPutVersion
get=$build/QRNGetVersion.m/QRNGetVersion
for p in "$server" "$put" "$get"; do
  [ -x "$p" ] || { echo "missing $p (build it first: scripts/build main)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qrn-client-memory.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/files"
export QRN_FS_DATA=$work/data QRN_FS_FILES=$work/files
"$server" -format >/dev/null
"$server" -port 0 -bind 127.0.0.1 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/server.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
export QRN_FILE_SERVER=127.0.0.1:$port

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/in"
content=MEMORY_BENCH________
element=MEMORY_ELEMENT______

measure() {  # label command...
  local label=$1; shift
  local t0 t1 rss
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  t1=$(date +%s.%N)
  rss=$(cat "$work/rss")
  printf '%-4s %5d MiB  peak resident %7d KiB  %6.2f s  %s\n' "$label" "$mib" "$rss" \
    "$(echo "$t1 - $t0" | bc)" "$([ "$rss" -lt "$limit_kib" ] && echo "under 20 MiB" || echo "OVER 20 MiB")"
}
measure put "$put" "$work/in" "$content" "$element" y
measure get "$get" "$content" "$work/out"
cmp "$work/in" "$work/out" && echo "round trip byte-identical"
