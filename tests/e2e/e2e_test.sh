#!/usr/bin/env bash
# The main job as a user lives it, asserted: KovraVPN installed with
# install.sh, a real OpenVPN server in one network namespace, the stand-in
# service and an ordinary user of group kovravpn in another; the user's kovra
# and kovrad run OpenVPN through the installed sudo wrapper. Needs root.
# Everything it made is removed on exit, also after a failure.
set -euo pipefail

bin=${KOVRA_BIN_DIR:?KOVRA_BIN_DIR not set}
source "${KOVRA_SOURCE_DIR:?KOVRA_SOURCE_DIR not set}/scripts/lib/lab.sh"
source "$KOVRA_SOURCE_DIR/tests/e2e/assert.sh"

lab_init kovra-e2e 10.203.62

lab_refuse_existing_install
lab_install "$bin"
lab_add_user
lab_namespaces
lab_pki
lab_start_server
lab_start_sandbox "$bin"

# The pid of the one process named <name> in the client namespace ("" if
# none; the test fails when there are more).
client_pid() {
  local name=$1 pid found=()
  for pid in $(lab_client_pids); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then found+=("$pid"); fi
  done
  ((${#found[@]} <= 1)) || fail "more than one $name runs: ${found[*]}"
  echo "${found[0]:-}"
}
openvpn_pid() { client_pid openvpn; }

# Connects to <code>, expects "Connected to <name>" and a running OpenVPN
# client, whose pid it leaves in $TUNNEL.
connect_to() {
  run_ok lab_as_user kovra connect --country-code "$1"
  expect_contains "Connected to $2"
  TUNNEL=$(openvpn_pid)
  [ -n "$TUNNEL" ] || fail "no OpenVPN client runs after connecting to $1"
}

status_reports() { [[ "$(lab_as_user kovra status)" == *"$1"* ]]; }
client_routes() { ip -n "$LAB_CLIENT_NS" route show table main; }
has_tunnel_routes() { [[ "$(client_routes)" == *"dev tun"* ]]; }
no_tunnel_routes() { ! has_tunnel_routes; }
# Live processes of the user anywhere, and any process in the client
# namespace but the sandbox. (A daemon that has exited may linger as a zombie
# until init collects it; it runs no more.)
live_user_processes() { ps -o pid=,stat=,args= -u "$LAB_USER" | awk '$2 !~ /^Z/' || true; }
ours_left() { live_user_processes; for pid in $(lab_client_pids); do ps -o pid=,args= -p "$pid"; done; }
user_processes_gone() { [ -z "$(ours_left)" ]; }

step "login through the device flow"
run_ok lab_as_user kovra login
expect_contains "Logged in as demo@kovravpn.test"

step "countries"
run_ok lab_as_user kovra countries
expect_contains "Germany"
expect_contains "France"

step "connect to Germany"
connect_to DE Germany
first=$TUNNEL
# Through the wrapper OpenVPN runs as root, while the user's copy with
# cap_net_admin would run as the user.
[ "$(stat -c %u "/proc/$first")" = 0 ] || fail "OpenVPN does not run as root: not through the wrapper"
kovrad=$(client_pid kovrad)
[ -n "$kovrad" ] || fail "no kovrad runs"
[ "$(stat -c %U "/proc/$kovrad")" = "$LAB_USER" ] || fail "kovrad does not run as $LAB_USER"

step "traffic reaches the server's tunnel address"
run_ok lab_as_user ping -c 2 -W 5 "$LAB_SERVER_TUNNEL"
expect_contains "2 received"
run_ok lab_in_client ip route get "$LAB_SERVER_TUNNEL"
expect_contains "dev tun"

step "status --json"
run_ok lab_as_user kovra status --json
expect_contains '"state": "connected"'
expect_contains '"country_code": "DE"'
expect_contains '"since": "'

step "logs"
run_ok lab_as_user kovra logs
expect_contains "Initialization Sequence Completed"

step "OpenVPN killed behind kovrad's back"
kill -KILL "$first"
lab_wait_for 20 status_reports "openvpn stopped unexpectedly" ||
  fail "status never reported the crash: $(lab_as_user kovra status 2>&1)"
run_ok lab_as_user kovra status
expect_contains "Status: disconnected"
expect_contains "Error: openvpn stopped unexpectedly"

step "connect to another country replaces the tunnel"
connect_to DE Germany
second=$TUNNEL
connect_to UK "United Kingdom"
third=$TUNNEL
[ "$third" != "$second" ] || fail "the tunnel was not replaced (OpenVPN $second still the one)"
lab_wait_for 10 lab_all_gone "$second" || fail "the replaced OpenVPN ($second) still runs"
run_ok lab_as_user kovra status --json
expect_contains '"country_code": "UK"'
expect_contains '"state": "connected"'
run_ok lab_as_user ping -c 1 -W 5 "$LAB_SERVER_TUNNEL"

step "disconnect removes the tunnel's routes"
has_tunnel_routes || fail "no tunnel routes while connected: $(client_routes)"
run_ok lab_as_user kovra disconnect
expect_contains "Disconnected."
lab_wait_for 10 no_tunnel_routes || fail "tunnel routes left after disconnect: $(client_routes)"
lab_wait_for 10 lab_all_gone "$third" || fail "OpenVPN ($third) still runs after disconnect"
run_ok lab_as_user kovra status
expect_contains "Status: disconnected"

step "daemon stop leaves no process of ours"
run_ok lab_as_user kovra daemon stop
expect_contains "kovrad stopped."
lab_wait_for 10 user_processes_gone || fail "left running: $(ours_left)"

step "logout"
run_ok lab_as_user kovra logout
expect_contains "Logged out."
run_ok lab_as_user kovra whoami
expect_contains "Not logged in"

echo "PASS"
