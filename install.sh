#!/usr/bin/env bash
# Installs KovraVPN: kovra and kovrad, the privileged OpenVPN wrapper with its
# sudoers rule for the kovravpn group, an OpenVPN that carries cap_net_admin,
# the manual pages and the bash, zsh and fish completions.
#
#   sudo ./install.sh               install, and add the invoking user to kovravpn
#   sudo ./install.sh --uninstall   remove everything this script installed
#
# DESTDIR=<dir> stages everything below a scratch root; groups and
# memberships are then left alone. The programs are taken from KOVRA_BIN_DIR,
# else ./bin beside this script (release tarball), else ./build/bin; the
# manual pages from ./man or ./docs/man.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
destdir=${DESTDIR:-}
prefix=${PREFIX:-/usr/local}
group=kovravpn
lib=/usr/local/lib/kovravpn
wrapper=$lib/kovravpn-openvpn
bindir=$destdir$prefix/bin
libdir=$destdir$lib
sudoers=$destdir/etc/sudoers.d/kovravpn
share=$destdir$prefix/share
man_pages=("$share/man/man1/kovra.1" "$share/man/man8/kovrad.8")
completions=(
  "bash:$share/bash-completion/completions/kovra"
  "zsh:$share/zsh/site-functions/_kovra"
  "fish:$share/fish/vendor_completions.d/kovra.fish"
)
system_openvpn=${KOVRA_SYSTEM_OPENVPN:-$(command -v openvpn || echo /usr/sbin/openvpn)}

die() { echo "install.sh: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root: sudo ./install.sh"

uninstall() {
  rm -f "$sudoers" "$bindir/kovra" "$bindir/kovrad" "$libdir/kovravpn-openvpn" "$libdir/openvpn" \
    "$libdir/kovra-account.so" "$libdir/kovra-picker.so" "${man_pages[@]}" "${completions[@]#*:}"
  rmdir "$libdir" 2>/dev/null || true
  if [ -z "$destdir" ] && getent group "$group" >/dev/null; then
    groupdel "$group"
  fi
  echo "KovraVPN removed."
}

source_dir() {
  for dir in "${KOVRA_BIN_DIR:-}" "$here/bin" "$here/build/bin"; do
    if [ -n "$dir" ] && [ -x "$dir/kovravpn-openvpn" ]; then
      echo "$dir"
      return
    fi
  done
  die "kovravpn-openvpn not found; build first or set KOVRA_BIN_DIR"
}

install_sudoers() {
  local rule
  rule=$(mktemp)
  printf '%%%s ALL=(root) NOPASSWD: %s\n' "$group" "$wrapper" >"$rule"
  if ! visudo -cqf "$rule"; then
    rm -f "$rule"
    die "sudoers rule failed visudo's check"
  fi
  install -d -m 0755 -o root -g root "$(dirname "$sudoers")"
  install -m 0440 -o root -g root "$rule" "$sudoers"
  rm -f "$rule"
}

install_man_pages() {
  local dir page
  for dir in "$here/man" "$here/docs/man"; do
    [ -f "$dir/kovra.1" ] || continue
    for page in "${man_pages[@]}"; do
      install -D -m 0644 -o root -g root "$dir/$(basename "$page")" "$page"
    done
    return
  done
  echo "install.sh: manual pages not found; skipped" >&2
}

# Written by the installed kovra itself, run with a throwaway home because it
# prepares its directories first.
install_completions() {
  local entry shell file home
  [ -x "$bindir/kovra" ] || return 0
  home=$(mktemp -d)
  for entry in "${completions[@]}"; do
    shell=${entry%%:*}
    file=${entry#*:}
    install -d -m 0755 "$(dirname "$file")"
    if ! env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" PATH="$PATH" \
      "$bindir/kovra" completion "$shell" >"$file"; then
      echo "install.sh: kovra completion $shell failed; skipped" >&2
      rm -f "$file"
      continue
    fi
    chmod 0644 "$file"
  done
  rm -rf "$home"
}

install_all() {
  local from
  from=$(source_dir)
  [ -f "$system_openvpn" ] || die "OpenVPN not found at $system_openvpn — install it first: apt install openvpn"
  install -d -m 0755 -o root -g root "$bindir" "$libdir"
  for program in kovra kovrad; do
    if [ -x "$from/$program" ]; then
      install -m 0755 -o root -g root "$from/$program" "$bindir/$program"
    else
      echo "install.sh: $program not built; skipped" >&2
    fi
  done
  for module in kovra-account.so kovra-picker.so; do
    if [ -f "$from/$module" ]; then
      install -m 0644 -o root -g root "$from/$module" "$libdir/$module"
    fi
  done
  install -m 0755 -o root -g root "$from/kovravpn-openvpn" "$libdir/kovravpn-openvpn"
  install -m 0755 -o root -g root "$system_openvpn" "$libdir/openvpn"
  setcap cap_net_admin+ep "$libdir/openvpn"
  install_sudoers
  install_man_pages
  install_completions
  if [ -z "$destdir" ]; then
    getent group "$group" >/dev/null || groupadd --system "$group"
    if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
      usermod -aG "$group" "$SUDO_USER"
      echo "Added $SUDO_USER to group $group — log out and back in for it to take effect."
    fi
  fi
  echo "KovraVPN installed."
}

case "${1:-}" in
  --uninstall) uninstall ;;
  "") install_all ;;
  *) die "usage: ./install.sh [--uninstall]" ;;
esac
