# shellcheck shell=bash
# A throwaway world for running KovraVPN for real on one machine, shared by
# scripts/demo and the end-to-end test. Source it as root, then:
#
#   lab_init <name> <subnet>   names and addresses, e.g. lab_init kovra-demo 10.203.60;
#                              sets the traps that call lab_teardown
#   lab_refuse_existing_install
#   lab_install <bin dir>      install.sh with the programs from <bin dir>
#   lab_add_user               an ordinary user in group kovravpn
#   lab_namespaces             server and client namespaces joined by veth
#   lab_pki                    throwaway CA, server and client certificates
#   lab_start_server           a real OpenVPN server in the server namespace
#   lab_start_sandbox <bin dir> the stand-in service in the client namespace,
#                              serving the server's client profile
#   lab_as_user <cmd...>       run as the user in the client namespace
#   lab_teardown               undo all of the above that happened
#
# Every step records what it made so that lab_teardown (run on exit, also
# after a failure half-way or an interrupt) removes exactly that.
#
# The server namespace holds <subnet>.1/30 on its end of the veth pair and
# <subnet+1>.1 as its tunnel address; the client namespace holds <subnet>.2
# and routes everything else through the server's end. Nothing leaves the two
# namespaces.

LAB_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

lab_init() {
  local name=$1 subnet=$2
  LAB_NAME=$name
  LAB_SERVER_NS=$name-srv
  LAB_CLIENT_NS=$name-cli
  LAB_SERVER_VETH=${name:0:12}-s
  LAB_CLIENT_VETH=${name:0:12}-c
  LAB_USER=${name//-/}
  LAB_SERVER_LINK=$subnet.1
  LAB_CLIENT_LINK=$subnet.2
  local a b c
  IFS=. read -r a b c <<<"$subnet"
  LAB_TUNNEL_NET=$a.$b.$((c + 1))
  LAB_SERVER_TUNNEL=$LAB_TUNNEL_NET.1
  LAB_DIR=$(mktemp -d "/tmp/$name.XXXXXX")
  # The user reaches its home, the sandbox certificate and the served profile.
  chmod 0755 "$LAB_DIR"
  LAB_HOME=$LAB_DIR/home
  LAB_RUNTIME=$LAB_DIR/run
  LAB_INSTALLED=
  LAB_USER_ADDED=
  LAB_NAMESPACES=
  LAB_SERVER_PID=
  LAB_SANDBOX_PID=
  LAB_ENV=()
  LAB_MARKER=/run/$name.installed
  trap lab_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}

lab_log() { echo "[$LAB_NAME] $*" >&2; }

lab_die() {
  lab_log "$*"
  exit 1
}

# Waits up to <seconds> for <command...> to succeed.
lab_wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Removing KovraVPN at the end would take an installation the machine already
# had with it: refuse instead. What a killed run of ours left (its marker
# says so) is removed first.
lab_refuse_existing_install() {
  local path
  if [ -e "$LAB_MARKER" ]; then
    lab_log "removing what an interrupted run left behind"
    lab_remove_namespaces
    userdel "$LAB_USER" 2>/dev/null || true
    "$LAB_SOURCE_DIR/install.sh" --uninstall >/dev/null
    local stale
    stale=$(cat "$LAB_MARKER")
    [[ "$stale" == /tmp/"$LAB_NAME".* ]] && rm -rf "$stale"
    rm -f "$LAB_MARKER"
  fi
  for path in /usr/local/lib/kovravpn /etc/sudoers.d/kovravpn /usr/local/bin/kovra /usr/bin/kovra; do
    if [ -e "$path" ]; then
      lab_die "KovraVPN is already installed here ($path) — remove it first (./install.sh --uninstall or apt remove kovravpn)"
    fi
  done
}

lab_install() {
  local bin=$1
  LAB_INSTALLED=1
  echo "$LAB_DIR" >"$LAB_MARKER"
  KOVRA_BIN_DIR=$bin SUDO_USER='' "$LAB_SOURCE_DIR/install.sh" >&2 || lab_die "install.sh failed"
}

lab_add_user() {
  userdel "$LAB_USER" 2>/dev/null || true
  LAB_USER_ADDED=1
  useradd --system --no-create-home --home-dir "$LAB_HOME" --shell /usr/sbin/nologin \
    --groups kovravpn "$LAB_USER" || lab_die "could not create user $LAB_USER"
  install -d -m 0700 -o "$LAB_USER" -g "$LAB_USER" "$LAB_HOME" "$LAB_RUNTIME"
}

lab_remove_namespaces() {
  lab_stop_namespace_processes
  ip netns del "$LAB_CLIENT_NS" 2>/dev/null || true
  ip netns del "$LAB_SERVER_NS" 2>/dev/null || true
  ip link del "$LAB_SERVER_VETH" 2>/dev/null || true
}

lab_namespaces() {
  lab_remove_namespaces
  LAB_NAMESPACES=1
  local s=$LAB_SERVER_NS c=$LAB_CLIENT_NS
  ip netns add "$s" &&
    ip netns add "$c" &&
    ip link add "$LAB_SERVER_VETH" type veth peer name "$LAB_CLIENT_VETH" &&
    ip link set "$LAB_SERVER_VETH" netns "$s" &&
    ip link set "$LAB_CLIENT_VETH" netns "$c" &&
    ip -n "$s" addr add "$LAB_SERVER_LINK/30" dev "$LAB_SERVER_VETH" &&
    ip -n "$c" addr add "$LAB_CLIENT_LINK/30" dev "$LAB_CLIENT_VETH" &&
    ip -n "$s" link set "$LAB_SERVER_VETH" up &&
    ip -n "$c" link set "$LAB_CLIENT_VETH" up &&
    ip -n "$s" link set lo up &&
    ip -n "$c" link set lo up &&
    ip -n "$c" route add default via "$LAB_SERVER_LINK" ||
    lab_die "could not create the network namespaces"
}

lab_issue() {
  local dir=$1 name=$2 usage=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$LAB_NAME-$name" 2>/dev/null &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n' \
      "$usage" >"$dir/$name.ext" &&
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
}

lab_pki() {
  local dir=$LAB_DIR/pki
  install -d -m 0700 "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj "/CN=$LAB_NAME-ca" 2>/dev/null &&
    lab_issue "$dir" server serverAuth &&
    lab_issue "$dir" client clientAuth ||
    lab_die "openssl could not make the certificates"
}

lab_inline() {
  local tag=$1 file=$2
  printf '<%s>\n%s\n</%s>\n' "$tag" "$(cat "$file")" "$tag"
}

# The profile the service hands out for this server.
lab_client_profile() {
  local pki=$LAB_DIR/pki
  printf 'client\ndev tun\nproto udp\nremote %s 1194\nnobind\nremote-cert-tls server\nconnect-retry 1\n' \
    "$LAB_SERVER_LINK"
  lab_inline ca "$pki/ca.crt"
  lab_inline cert "$pki/client.crt"
  lab_inline key "$pki/client.key"
}

lab_server_listening() { grep -q "Initialization Sequence Completed" "$LAB_DIR/server.log" 2>/dev/null; }

lab_start_server() {
  local pki=$LAB_DIR/pki conf=$LAB_DIR/server.conf
  {
    printf 'dev tun\nproto udp\nlocal %s\nport 1194\ntopology subnet\n' "$LAB_SERVER_LINK"
    printf 'server %s.0 255.255.255.0\ndh none\nkeepalive 2 10\nverb 3\nlog %s\n' \
      "$LAB_TUNNEL_NET" "$LAB_DIR/server.log"
    lab_inline ca "$pki/ca.crt"
    lab_inline cert "$pki/server.crt"
    lab_inline key "$pki/server.key"
  } >"$conf"
  chmod 0600 "$conf"
  ip netns exec "$LAB_SERVER_NS" "$(command -v openvpn)" --config "$conf" >/dev/null 2>&1 &
  LAB_SERVER_PID=$!
  lab_wait_for 20 lab_server_listening ||
    lab_die "the OpenVPN server did not start: $(tail -5 "$LAB_DIR/server.log" 2>/dev/null)"
}

lab_start_sandbox() {
  local bin=$1 profile=$LAB_DIR/profile.ovpn info=$LAB_DIR/sandbox.env
  lab_client_profile >"$profile"
  install -d -m 0755 "$LAB_DIR/sandbox"
  ip netns exec "$LAB_CLIENT_NS" "$bin/kovra-sandbox" --profile "$profile" \
    --cert-dir "$LAB_DIR/sandbox" --info-file "$info" >/dev/null &
  LAB_SANDBOX_PID=$!
  lab_wait_for 20 test -s "$info" || lab_die "the sandbox service did not start"
  chmod 0644 "$LAB_DIR"/sandbox/*
  mapfile -t LAB_ENV <"$info"
}

# Runs <cmd...> as the user in the client namespace with a clean environment:
# its own home and runtime directory and the sandbox's settings.
lab_as_user() {
  ip netns exec "$LAB_CLIENT_NS" runuser -u "$LAB_USER" -- env -i \
    HOME="$LAB_HOME" XDG_RUNTIME_DIR="$LAB_RUNTIME" USER="$LAB_USER" LOGNAME="$LAB_USER" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin LANG=C.UTF-8 \
    KOVRA_NO_INTERACTIVE=1 "${LAB_ENV[@]}" "$@"
}

# Runs <cmd...> as root in the client namespace.
lab_in_client() { ip netns exec "$LAB_CLIENT_NS" "$@"; }

# Every process in the client namespace other than the sandbox service.
lab_client_pids() {
  local pid
  for pid in $(ip netns pids "$LAB_CLIENT_NS" 2>/dev/null); do
    if [ "$pid" != "$LAB_SANDBOX_PID" ]; then echo "$pid"; fi
  done
}

# Ends the processes in our namespaces (all of them ours) and waits for them.
lab_stop_namespace_processes() {
  local ns pids
  for ns in "$LAB_CLIENT_NS" "$LAB_SERVER_NS"; do
    pids=$(ip netns pids "$ns" 2>/dev/null) || continue
    [ -n "$pids" ] || continue
    kill -TERM $pids 2>/dev/null || true
    lab_wait_for 5 lab_all_gone $pids || kill -KILL $pids 2>/dev/null || true
  done
}

lab_all_gone() {
  local pid
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null && return 1
  done
  return 0
}

lab_teardown() {
  set +e
  if [ -n "$LAB_NAMESPACES" ]; then
    lab_remove_namespaces
    [ -n "$LAB_SERVER_PID" ] && wait "$LAB_SERVER_PID" 2>/dev/null
    [ -n "$LAB_SANDBOX_PID" ] && wait "$LAB_SANDBOX_PID" 2>/dev/null
  fi
  if [ -n "$LAB_USER_ADDED" ]; then
    userdel "$LAB_USER" 2>/dev/null
  fi
  if [ -n "$LAB_INSTALLED" ]; then
    "$LAB_SOURCE_DIR/install.sh" --uninstall >/dev/null && rm -f "$LAB_MARKER"
  fi
  [ -n "${LAB_DIR:-}" ] && rm -rf "$LAB_DIR"
  return 0
}
