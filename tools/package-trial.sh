#!/usr/bin/env bash
# Tries the Debian package in a throw-away Debian 12 root, never on this machine itself (as root):
#   tools/package-trial.sh DEB [CLIENT_DEB] [WORK_DIR]   WORK_DIR defaults to /var/tmp/miranteld-trial
# (DEB is the server's package, CLIENT_DEB the client's; both from build-deb/ after
# tools/bootstrap.sh package).
# A minimal bookworm root is made once with debootstrap (WORK_DIR/base, kept for the next run) and
# copied. In the copy, apt installs DEB with its dependencies from Debian's archive and the
# installed binary answers --help; CLIENT_DEB installs beside it and stays when the server goes. Then the copy boots with systemd-nspawn on a private network
# (loopback only, so LAN discovery reaches no real interface), and under its own systemd:
# the service is installed but neither enabled nor started; enable --now runs it sandboxed under
# a dynamic user; /readyz answers; stop is graceful (exit 0, SERVER_STOP logged); a reinstall
# restarts a running server; remove keeps /var/lib/miranteld; purge deletes it.
set -euo pipefail

deb=$(realpath "${1:?usage: $0 DEB [CLIENT_DEB] [WORK_DIR]}")
shift
client_deb=
if [[ ${1:-} == *.deb ]]; then
  client_deb=$(realpath "$1")
  shift
fi
work=${1:-/var/tmp/miranteld-trial}
base=$work/base
root=$work/root
machine=miranteld-trial
nspawn_pid=

fail() { echo "package trial failed: $*" >&2; exit 1; }
step() { echo "== $*"; }

cleanup() {
  if [[ -n $nspawn_pid ]]; then
    kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# Its own tools, installed here and not by bootstrap.sh package: only this trial needs them.
trial_tools=(debootstrap systemd-container)
missing=()
for p in "${trial_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ ! -x $base/usr/bin/apt-get ]]; then
  step "debootstrap a minimal Debian 12 root into $base"
  rm -rf "$base"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" \
    http://deb.debian.org/debian > "$work.debootstrap.log" 2>&1 || fail "debootstrap (see $work.debootstrap.log)"
fi
rm -rf "$root"
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/root/miranteld.deb"

step "install with apt in a chroot (no systemd running there)"
unshare --mount --fork --pid --mount-proc chroot "$root" /bin/sh -ec '
  mount -t proc proc /proc
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q /root/miranteld.deb
' > "$work.apt.log" 2>&1 || fail "apt-get install (see $work.apt.log)"
help=$(chroot "$root" /usr/bin/miranteld --help) || fail "--help exit status $?"
[[ $help == *"Usage: miranteld [OPTIONS]"* ]] || fail "--help printed: $help"
echo "--help: ${help%%$'\n'*}"

if [[ -n $client_deb ]]; then
  step "install the client's package beside it"
  cp "$client_deb" "$root/root/mirantel.deb"
  unshare --mount --fork --pid --mount-proc chroot "$root" /bin/sh -ec '
    mount -t proc proc /proc
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/mirantel.deb
  ' >> "$work.apt.log" 2>&1 || fail "apt-get install of the client (see $work.apt.log)"
  help=$(chroot "$root" /usr/bin/mirantel --help) || fail "mirantel --help exit status $?"
  [[ $help == *"usage: mirantel COMMAND"* ]] || fail "mirantel --help printed: $help"
  echo "mirantel --help: ${help%%$'\n'*}"
fi

step "boot the root with systemd-nspawn (private network)"
systemd-nspawn -q -D "$root" -M "$machine" --boot --private-network --register=no --keep-unit \
  --console=read-only > "$work.console.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [[ -n $leader ]] && break
  sleep 0.2
done
[[ -n $leader ]] || fail "the container did not boot (see $work.console.log)"
in_root() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
for _ in $(seq 150); do
  state=$(in_root systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.2
done

step "installed but neither enabled nor started"
[[ $(in_root systemctl is-enabled miranteld || true) == disabled ]] || fail "the unit is enabled after install"
[[ $(in_root systemctl is-active miranteld || true) == inactive ]] || fail "the service runs after install"

step "systemctl enable --now miranteld"
in_root systemctl enable --now miranteld
pid=$(in_root systemctl show -P MainPID miranteld)
[[ $pid != 0 ]] || fail "no main process"
status=$(in_root cat "/proc/$pid/status")
grep -q '^NoNewPrivs:[[:space:]]1' <<<"$status" || fail "no_new_privs is not set"
grep -q '^Seccomp:[[:space:]]2' <<<"$status" || fail "no system-call filter"
grep -q '^CapEff:[[:space:]]0000000000000000' <<<"$status" || fail "the service holds capabilities"
uid=$(awk '/^Uid:/ { print $2 }' <<<"$status")
[[ $uid != 0 ]] || fail "the service runs as root"
echo "main process $pid, uid $uid, seccomp filter, no capabilities, no new privileges"

ready=
for _ in $(seq 50); do
  ready=$(in_root bash -c 'exec 3<>/dev/tcp/127.0.0.1/4435 && printf "GET /readyz HTTP/1.1\r\n\r\n" >&3 && cat <&3' 2>/dev/null || true)
  [[ $ready == *ready ]] && break
  sleep 0.2
done
[[ $ready == "HTTP/1.1 200 OK"* ]] || fail "/readyz answered: $ready"
echo "/readyz: ${ready%%$'\r'*}"
in_root test -s /var/lib/miranteld/miranteld.key || fail "no key file in /var/lib/miranteld"

step "reinstall restarts the running server"
in_root dpkg -i /root/miranteld.deb >/dev/null
new_pid=$(in_root systemctl show -P MainPID miranteld)
[[ $new_pid != 0 && $new_pid != "$pid" ]] || fail "the server was not restarted by the reinstall"

step "systemctl stop is graceful"
in_root systemctl stop miranteld
[[ $(in_root systemctl show -P ExecMainStatus miranteld) == 0 ]] || fail "exit status after stop is not 0"
in_root grep -q '"code":"SERVER_STOP","msg":"graceful"' /var/lib/miranteld/logs/server.jsonl || fail "no SERVER_STOP in the log"
in_root journalctl -u miranteld --no-pager -o cat | tail -n 4

step "remove keeps the data home"
in_root systemctl start miranteld
in_root apt-get remove -y -q miranteld >/dev/null
[[ $(in_root systemctl is-active miranteld || true) != active ]] || fail "the service still runs after remove"
in_root test -s /var/lib/miranteld/miranteld.key || fail "remove deleted the key"
in_root test ! -e /usr/bin/miranteld || fail "remove left /usr/bin/miranteld"
if [[ -n $client_deb ]]; then
  in_root /usr/bin/mirantel --help >/dev/null || fail "the client went with the server"
fi

step "purge deletes it"
in_root apt-get purge -y -q miranteld >/dev/null
in_root test ! -e /var/lib/miranteld -a ! -e /var/lib/private/miranteld || fail "purge left the data home"
in_root test ! -e /etc/systemd/system/multi-user.target.wants/miranteld.service || fail "purge left the enablement link"

echo "package trial passed"
