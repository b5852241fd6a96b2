# Shared by the demo's parts (sourced). A part runs in its own bash process with:
#   build_dir  the configured build directory
#   out        its own output folder (pictures, recordings, logs)
#   summary    the file that collects every part's short summary
# and these helpers.

step() { printf '\n=== %s\n' "$*"; }

# Adds one line to the demo's summary (and shows it).
summarize() {
  printf '%s\n' "$*" | tee -a "$summary"
}

# Builds the named targets (quietly unless something fails).
build_targets() {
  local log
  log=$(mktemp)
  if ! cmake --build "$build_dir" -j "$(nproc)" --target "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Background processes of the part, stopped in reverse order when it ends.
pids=()
stop_all() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    [[ -n "$pid" ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

# Forgets a background process the part has already waited for (the whole number only: a
# pattern substitution would also cut it out of longer numbers, leaving others to be killed).
forget_pid() {
  local i
  for i in "${!pids[@]}"; do
    [[ "${pids[i]}" == "$1" ]] && unset 'pids[i]'
  done
  pids=("${pids[@]}")
}

# Stops a background process of the part (SIGTERM) and waits for it; fails with its status.
stop_pid() {
  kill -TERM "$1"
  wait "$1"
  forget_pid "$1"
}

# Waits (up to 5 s, or $3 s) until the file holds a line containing the text, then prints it.
wait_for_line() {
  local file=$1 text=$2 tries=$(( ${3:-5} * 10 ))
  for _ in $(seq "$tries"); do
    if grep -F -- "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  echo "demo: '$text' did not appear in $file" >&2
  return 1
}
