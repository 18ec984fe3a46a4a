#!/usr/bin/env bash
# Builds the Debian package from this build with cpack, checks its control
# fields and file list, then installs and purges it in a scratch root with its
# maintainer scripts run outside a chroot (DPKG_ROOT), and checks what they
# placed and removed. Needs root (setcap, root-owned files). The scratch
# folder goes on exit, also after a failure.
set -euo pipefail

build=${KOVRA_BUILD_DIR:?KOVRA_BUILD_DIR not set}
source "${KOVRA_SOURCE_DIR:?KOVRA_SOURCE_DIR not set}/tests/e2e/assert.sh"

scratch=$(mktemp -d /tmp/kovra-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

step "cpack -G DEB"
run_ok cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out"
deb=$scratch/out/kovravpn_0.1.0_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$scratch/out")"

step "control fields"
run_ok dpkg-deb --field "$deb" Package Version Architecture Depends
expect_contains "Package: kovravpn"
expect_contains "Version: 0.1.0"
expect_contains "Architecture: amd64"
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n')
for needed in openvpn sudo iproute2 libcap2-bin libc6 libssl3 libcurl4; do
  grep -qE "^ *$needed( |$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm triggers; do
  grep -qx "./$script" <<<"$control" || fail "no $script in the package: $control"
done

step "dpkg --contents lists every file"
run_ok dpkg --contents "$deb"
files=(
  ./usr/bin/kovra
  ./usr/bin/kovrad
  ./usr/lib/kovravpn/kovravpn-openvpn
  ./usr/lib/kovravpn/kovra-account.so
  ./usr/lib/kovravpn/kovra-picker.so
  ./usr/share/man/man1/kovra.1.gz
  ./usr/share/man/man8/kovrad.8.gz
  ./usr/share/bash-completion/completions/kovra
  ./usr/share/zsh/vendor-completions/_kovra
  ./usr/share/fish/vendor_completions.d/kovra.fish
)
for file in "${files[@]}"; do
  grep -qE " $file\$" <<<"$OUT" || fail "$file missing from the package"
done
listed=$(awk '$1 !~ /^d/ {print $NF}' <<<"$OUT" | sort)
expected=$(printf '%s\n' "${files[@]}" | sort)
[ "$listed" = "$expected" ] || fail "unexpected files: $(comm -23 <(echo "$listed") <(echo "$expected"))"
grep -qE "^-rwxr-xr-x root/root .* \./usr/bin/kovra$" <<<"$OUT" || fail "kovra is not root-owned 0755"

step "install into a scratch root"
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/sbin"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The system OpenVPN that the package depends on, as postinst finds it.
cp /usr/sbin/openvpn "$root/usr/sbin/openvpn"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends "$@"; }
run_ok dpkg_root --install "$deb"
for file in "${files[@]}"; do
  [ -f "$root/${file#./}" ] || fail "$file not installed"
done
lib=$root/usr/local/lib/kovravpn
[ "$(stat -c '%a %U %G' "$lib/kovravpn-openvpn")" = "755 root root" ] ||
  fail "wrapper placed as $(stat -c '%a %U %G' "$lib/kovravpn-openvpn")"
cmp -s "$lib/kovravpn-openvpn" "$root/usr/lib/kovravpn/kovravpn-openvpn" || fail "wrapper copy differs"
cmp -s "$lib/openvpn" /usr/sbin/openvpn || fail "OpenVPN copy differs from the system's"
run_ok getcap "$lib/openvpn"
expect_contains "cap_net_admin"
sudoers=$root/etc/sudoers.d/kovravpn
[ "$(stat -c '%a %U' "$sudoers")" = "440 root" ] || fail "sudoers rule is $(stat -c '%a %U' "$sudoers")"
[ "$(cat "$sudoers")" = "%kovravpn ALL=(root) NOPASSWD: /usr/local/lib/kovravpn/kovravpn-openvpn" ] ||
  fail "sudoers rule reads: $(cat "$sudoers")"
run_ok visudo -cf "$sudoers"

step "purge removes everything"
run_ok dpkg_root --purge kovravpn
for file in "${files[@]}"; do
  [ ! -e "$root/${file#./}" ] || fail "$file left after purge"
done
[ ! -e "$sudoers" ] || fail "sudoers rule left after purge"
[ ! -e "$root/usr/local/lib/kovravpn" ] || fail "$(ls -A "$root/usr/local/lib/kovravpn") left after purge"

echo "PASS"
