#!/bin/sh
# The plain program continues its interface role in the interface host: a
# window titled "Pellaro" appears, and a second start hands itself over to it
# and exits 0 without opening another. Run under xvfb-run; leaves a screenshot.
set -eu
program="$1"
artifacts="$2"
state="$(mktemp -d)"
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$state"' EXIT
export TOLM_STATE_DIR="$state" HOME="$state" XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data"
"$program" >"$state/out.log" 2>&1 &
pid=$!
id=""
for _ in $(seq 1 120); do
  id="$(xdotool search --onlyvisible --name '^Pellaro$' 2>/dev/null | head -n 1 || true)"
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$id" ]; then
  echo "no interface window appeared; program output:" >&2
  cat "$state/out.log" >&2
  exit 1
fi
mkdir -p "$artifacts"
sleep 1
import -window "$id" "$artifacts/program-main-window.png"
echo "interface window $id"

if ! timeout 20 "$program" >"$state/second.log" 2>&1; then
  echo "a second start did not hand over to the running interface:" >&2
  cat "$state/second.log" >&2
  exit 1
fi
kill -0 "$pid" 2>/dev/null || { echo "the running interface ended after the hand-over" >&2; exit 1; }
count="$(xdotool search --onlyvisible --name '^Pellaro$' 2>/dev/null | wc -l)"
[ "$count" -eq 1 ] || { echo "expected one interface window, found $count" >&2; exit 1; }
echo "second start handed over"
