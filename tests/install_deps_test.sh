#!/usr/bin/env bash
# scripts/install-deps against a stand-in apt: dpkg-query, apt-get and sudo on
# PATH, in a directory of their own, whose "installed" packages are files. The
# stand-in apt-get update holds the lists' lock (flock on a file) for a moment
# and, as the real one, refuses to run while another holds it; the first
# $FAKE_LOCKED updates are refused as if another run held it.
#   tests/install_deps_test.sh SCRIPT
set -euo pipefail

script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/state"
export FAKE_STATE=$work/state PATH="$work/bin:$PATH"

cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
pkg=${!#}
[ -e "$FAKE_STATE/$pkg" ] || exit 1
printf 'install ok installed'
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -o) shift 2 ;;
    -*) shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case ${args[0]} in
  update)
    count=$(cat "$FAKE_STATE/updates" 2>/dev/null || echo 0)
    echo $((count + 1)) >"$FAKE_STATE/updates"
    if [ "$count" -lt "${FAKE_LOCKED:-0}" ] || ! exec 8>>"$FAKE_STATE/lists.lock" || ! flock -n 8; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      : >"$FAKE_STATE/refused"
      exit 100
    fi
    sleep 0.3
    echo "Reading package lists..." ;;
  install)
    for p in "${args[@]:1}"; do : >"$FAKE_STATE/$p"; echo "installed $p" >>"$FAKE_STATE/log"; done ;;
  *) echo "E: Invalid operation ${args[0]}" >&2; exit 100 ;;
esac
EOF
chmod +x "$work/bin/"*

fail() { echo "install_deps_test: $*" >&2; exit 1; }
base=(cmake make g++ libexpat1-dev libgtest-dev python3)
reset() { rm -f "$FAKE_STATE"/*; }
# Waits for a file of the state, for a minute at most.
await() {
  local i
  for i in $(seq 600); do
    [ -e "$FAKE_STATE/$1" ] && return 0
    sleep 0.1
  done
  fail "no $1 after a minute"
}

# Nothing missing: no apt at all.
reset
for p in "${base[@]}" graphviz; do : >"$FAKE_STATE/$p"; done
out=$("$script" graphviz 2>&1) || fail "nothing missing: status $?: $out"
[ -z "$out" ] && [ ! -e "$FAKE_STATE/updates" ] || fail "nothing missing, yet: $out"

# The lists locked for the first two updates: waited for, said once, then done.
reset
for p in "${base[@]}"; do : >"$FAKE_STATE/$p"; done
out=$(FAKE_LOCKED=2 "$script" graphviz 2>&1) || fail "locked lists: status $?: $out"
[ "$(cat "$FAKE_STATE/updates")" = 3 ] || fail "locked lists: $(cat "$FAKE_STATE/updates") updates"
[ "$(grep -c 'locked by another run; waiting' <<<"$out")" = 1 ] || fail "locked lists: $out"
[ -e "$FAKE_STATE/graphviz" ] || fail "locked lists: graphviz not installed: $out"

# Another failure of update is not waited for: its own message, its status.
reset
cat >"$work/bin/apt-get.fails" <<'EOF'
#!/usr/bin/env bash
echo "E: The repository 'http://deb.example/ bookworm Release' does not have a Release file." >&2
exit 100
EOF
chmod +x "$work/bin/apt-get.fails"
mkdir "$work/failing"
ln -s "$work/bin/apt-get.fails" "$work/failing/apt-get"
status=0
out=$(PATH="$work/failing:$PATH" "$script" graphviz 2>&1) || status=$?
[ $status = 100 ] && grep -q 'does not have a Release file' <<<"$out" || fail "failing update: $status: $out"

# Two runs at once, each missing a package: both pass, and each package is
# installed once, whichever run comes first.
reset
for p in "${base[@]}"; do : >"$FAKE_STATE/$p"; done
"$script" graphviz >"$work/one.log" 2>&1 &
first=$!
"$script" graphviz >"$work/two.log" 2>&1 &
second=$!
wait $first || fail "the first of two at once: status $?: $(cat "$work/one.log")"
wait $second || fail "the second of two at once: status $?: $(cat "$work/two.log")"
[ "$(grep -c 'installed graphviz' "$FAKE_STATE/log")" = 1 ] || fail "two at once: $(cat "$FAKE_STATE/log")"

# Two at once while another apt holds the lists' lock for a while: both wait.
reset
for p in "${base[@]}"; do : >"$FAKE_STATE/$p"; done
# The holder is a process of its own, so that no run inherits its lock.
flock "$FAKE_STATE/lists.lock" bash -c ': >"$FAKE_STATE/held"; until [ -e "$FAKE_STATE/release" ]; do sleep 0.1; done' &
holder=$!
await held
"$script" graphviz >"$work/one.log" 2>&1 &
first=$!
"$script" valgrind >"$work/two.log" 2>&1 &
second=$!
# Released once a run has been refused: whenever that is, it is waited for.
await refused
: >"$FAKE_STATE/release"
wait $holder
wait $first || fail "held lock, first: status $?: $(cat "$work/one.log")"
wait $second || fail "held lock, second: status $?: $(cat "$work/two.log")"
[ -e "$FAKE_STATE/graphviz" ] && [ -e "$FAKE_STATE/valgrind" ] || fail "held lock: $(cat "$FAKE_STATE/log")"
grep -q 'locked by another run; waiting' "$work/one.log" "$work/two.log" || fail "held lock: no run waited"

echo "install_deps_test: all cases passed"
