# shellcheck shell=bash disable=SC2154 # source_dir, bin, system_path: set by bench/run
# The real-tunnel part of bench/run (sourced by it; needs root): KovraVPN
# installed, a real OpenVPN server and client in network namespaces (see
# scripts/lib/lab.sh). Measures the overhead of `kovra connect` over
# OpenVPN's own start and kovrad's memory and wake-ups while connected.

# middle: the median of the numbers on standard input, one a line.
middle() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# now_s: the wall clock in seconds with nanoseconds.
now_s() { date +%s.%N; }

# Seconds since the epoch at which process <pid> started (its start in clock
# ticks since boot, set against the uptime now; btime is whole seconds only).
process_start_s() {
  local ticks hz now up
  ticks=$(awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$1/stat")
  hz=$(getconf CLK_TCK)
  now=$(now_s)
  up=$(awk '{ print $1 }' /proc/uptime)
  awk -v t="$ticks" -v h="$hz" -v n="$now" -v u="$up" 'BEGIN { printf "%.3f", n - (u - t / h) }'
}

# Waits for <file> to contain OpenVPN's ready line and prints when it
# appeared; polls every 2 ms with shell builtins only, so as not to load the
# machine while it measures.
watch_ready() {
  local file=$1 fd lines
  exec {fd}<> <(:)
  while :; do
    if [ -f "$file" ] && mapfile -t lines <"$file" &&
      [[ "${lines[*]}" == *"Initialization Sequence Completed"* ]]; then
      now_s
      return
    fi
    read -r -t 0.002 -u "$fd" _ || true
  done
}

lab_connect_bench() {
  # shellcheck source=scripts/lib/lab.sh
  source "$source_dir/scripts/lib/lab.sh"
  # The real ip, sudo and getcap from here on, not the stand-ins.
  export PATH=$system_path
  lab_init kovra-bench 10.203.64
  trap 'lab_teardown; cleanup' EXIT
  lab_refuse_existing_install
  lab_install "$bin" 2>/dev/null
  lab_add_user
  lab_namespaces
  lab_pki
  lab_start_server
  lab_start_sandbox "$bin"
  lab_as_user kovra login >/dev/null || lab_die "login failed"

  local log overheads=() i start end launch ready pid kovrad
  log=$LAB_HOME/.local/share/kovravpn/profiles/openvpn.log
  for i in $(seq 10); do
    rm -f "$log"
    watch_ready "$log" >"$LAB_DIR/ready" &
    local watcher=$!
    # The clock starts and stops as the user inside the namespace, so that
    # entering it (ip netns exec, runuser and its PAM session) is not counted.
    lab_as_user sh -c 'date +%s.%N; kovra connect --country-code DE >&2 || exit 1; date +%s.%N' \
      >"$LAB_DIR/clock" 2>"$LAB_DIR/connect.out" || lab_die "connect failed"
    { read -r start; read -r end; } <"$LAB_DIR/clock"
    grep -q "Connected to" "$LAB_DIR/connect.out" || lab_die "no \"Connected to\""
    wait "$watcher"
    ready=$(cat "$LAB_DIR/ready")
    pid=$(for p in $(lab_client_pids); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = openvpn ] && echo "$p"; done | head -1)
    launch=$(process_start_s "$pid")
    overheads+=("$(awk -v s="$start" -v e="$end" -v l="$launch" -v r="$ready" \
      'BEGIN { printf "%.3f %.3f", (e - s) - (r - l), r - l }')")
    if ((i == 1)); then
      kovrad=$(cat "$LAB_RUNTIME/kovravpn/kovrad.pid")
      mem_row connected "$kovrad"
      wakeup_row connected "$kovrad"
    fi
    lab_as_user kovra disconnect >/dev/null || lab_die "disconnect failed"
  done
  lab_as_user kovra daemon stop >/dev/null || true
  local med openvpn_med
  med=$(printf '%s\n' "${overheads[@]}" | awk '{ print $1 }' | middle)
  openvpn_med=$(printf '%s\n' "${overheads[@]}" | awk '{ print $2 }' | middle)
  row "connect overhead (real tunnel, median of 10)" "${med} s" "OpenVPN itself ${openvpn_med} s" "-" \
    "<= 0.5 s" "$(verdict "$med" "<=" 0.5)"
}
