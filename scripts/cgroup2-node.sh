#!/usr/bin/env bash
# Runs the demo on a node whose only cgroup hierarchy is cgroup2.
#
#   bash scripts/cgroup2-node.sh [BUILD_DIR]      (default $BUILD_DIR or build/)
#
# Boots a small qemu guest: a Debian kernel, an initramfs made here with
# busybox-static as its init, and this machine's /usr, /etc, the checkout and
# the build directory shared read-only over 9p. Everything the guest writes
# goes to its own tmpfs. The guest mounts cgroup2 alone at /sys/fs/cgroup,
# enables the cpu, memory and pids controllers for its children, checks that
# liblxc runs a busybox container there (lxc-start, lxc-attach), then runs the
# demo with the built plugin and reads the running task container's
# memory.max and cpu.weight from its cgroup directory. The guest has no
# network device and powers itself off; the whole run is bounded by
# CGROUP2_NODE_TIMEOUT seconds (default 300).
#
# CGROUP2_NODE_ACCEL chooses the accelerator: kvm, tcg (qemu's software
# emulation, about 30 s for the whole run) or auto (the default): KVM when
# /dev/kvm is there and boots the kernel, else TCG.
#
# Prints the guest's console (the demo's output among it) and the values
# read, and exits non-zero if the guest did not boot, a step failed, or the
# values differ from the task's: memory.max = memory_mb * 1048576 and
# cpu.weight = 1 + ((cpu_shares - 2) * 9999) / 262142.
#
# Needs root, qemu-system-x86 and a Debian kernel with 9p (linux-image-amd64);
# installs the latter two with apt-get when they are missing. When one of
# them is missing and apt-get still fails after ten tries five minutes
# apart in all (Debian's registry unreachable), nothing was tested: the
# script says so and exits with 77, which .ci/run reports as a skip.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)
build_arg="${1:-${BUILD_DIR:-build}}"
timeout_s="${CGROUP2_NODE_TIMEOUT:-300}"
task_file=testhost/examples/busybox-task.json

say() { echo "cgroup2-node: $*"; }
die() {
  echo "cgroup2-node: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (containers, /dev/kvm, the kernel image)"
[ -d "$build_arg" ] || die "no build directory $build_arg (run scripts/build.sh first)"
build_dir=$(cd "$build_arg" && pwd -P)
for f in "$build_dir/testhost/tarvo-testhost" "$build_dir/main/tarvo-driver-lxc"; do
  [ -x "$f" ] || die "$f is missing (run scripts/build.sh first)"
done
case "$repo$build_dir" in
  *"'"* | *" "*) die "the checkout and build paths must not hold spaces or quotes" ;;
esac

# --- Packages: qemu and a Debian kernel, only when missing. ---
install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  say "installing: $*"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if apt-get install -y -q --no-install-recommends "$@" ||
      { apt-get update -q && apt-get install -y -q --no-install-recommends "$@"; }; then
      return 0
    fi
    echo "apt-get failed (attempt $attempt); retrying in 30 s" >&2
    sleep 30
  done
  echo "cgroup2-node: SKIPPED: could not install $* (is Debian's registry reachable?)" >&2
  exit 77
}

newest_kernel() {
  # The newest /boot/vmlinuz-VERSION whose modules are installed and include
  # 9p over virtio (Debian's cloud kernels leave 9p out).
  local k v best=""
  for k in /boot/vmlinuz-*; do
    [ -f "$k" ] || continue
    v=${k#/boot/vmlinuz-}
    [ -f "/lib/modules/$v/modules.dep" ] || continue
    grep -Eq '(^|/)9pnet_virtio\.ko' "/lib/modules/$v/modules.dep" "/lib/modules/$v/modules.builtin" 2>/dev/null || continue
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

command -v qemu-system-x86_64 > /dev/null || install_packages qemu-system-x86
[ -x /usr/bin/busybox ] || install_packages busybox-static
kver=$(newest_kernel)
if [ -z "$kver" ]; then
  install_packages linux-image-amd64
  kver=$(newest_kernel)
  [ -n "$kver" ] || die "no kernel with 9p under /boot after installing linux-image-amd64"
fi
kernel=/boot/vmlinuz-$kver
moddir=/lib/modules/$kver

# Expected values from the task the demo runs.
json_number() {
  sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p" "$task_file" | head -n 1
}
memory_mb=$(json_number memory_mb)
cpu_shares=$(json_number cpu_shares)
[ -n "$memory_mb" ] && [ -n "$cpu_shares" ] || die "$task_file has no memory_mb or cpu_shares"
want_memory_max=$((memory_mb * 1048576))
want_cpu_weight=$((1 + ((cpu_shares - 2) * 9999) / 262142))
[ "$want_cpu_weight" -lt 1 ] && want_cpu_weight=1
[ "$want_cpu_weight" -gt 10000 ] && want_cpu_weight=10000

work=$(mktemp -d "${TMPDIR:-/tmp}/cgroup2-node-XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- Shares: this machine's programs and libraries, the checkout, the build. ---
# Each becomes one read-only 9p export, mounted at the same path in the guest.
shares=()   # "tag path"
links=()    # "name target" for top-level symlinks such as bin -> usr/bin
share() { shares+=("fs${#shares[@]} $1"); }
share /usr
share /etc
for top in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$top" ]; then
    links+=("$top $(readlink "/$top")")
  elif [ -d "/$top" ]; then
    share "/$top"
  fi
done
share "$repo"
case "$build_dir/" in
  "$repo"/*) ;;
  *) share "$build_dir" ;;
esac

# --- The initramfs. ---
root="$work/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,newroot,modules}
cp /usr/bin/busybox "$root/bin/busybox"

# Kernel modules the 9p mounts need, dependencies first; built-ins need none.
declare -A loaded=()
module_order=()
module_path() {
  # Path (relative to $moddir) of a module named like "9pnet_virtio".
  local name=${1//-/_}
  awk -F: -v n="$name" '{ f = $1; sub(".*/", "", f); sub("\\.ko.*", "", f); gsub("-", "_", f);
                          if (f == n) { print $1; exit } }' "$moddir/modules.dep"
}
add_module() {
  local rel=$1 dep
  [ -n "${loaded[$rel]:-}" ] && return 0
  loaded[$rel]=1
  for dep in $(awk -F: -v m="$rel" '$1 == m { print $2; exit }' "$moddir/modules.dep"); do
    add_module "$dep"
  done
  module_order+=("$rel")
}
for m in virtio_pci 9pnet_virtio 9p; do
  rel=$(module_path "$m")
  if [ -n "$rel" ]; then
    add_module "$rel"
  elif ! grep -Eq "/${m}\.ko" "$moddir/modules.builtin"; then
    die "kernel $kver has no module $m"
  fi
done
: > "$root/modules/order"
for rel in "${module_order[@]}"; do
  base=$(basename "$rel")
  case "$base" in
    *.ko.xz) xz -dc "$moddir/$rel" > "$root/modules/${base%.xz}" && base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$rel" > "$root/modules/${base%.zst}" && base=${base%.zst} ;;
    *.ko.gz) gzip -dc "$moddir/$rel" > "$root/modules/${base%.gz}" && base=${base%.gz} ;;
    *) cp "$moddir/$rel" "$root/modules/$base" ;;
  esac
  echo "$base" >> "$root/modules/order"
done

{
  echo "repo='$repo'"
  echo "build_dir='$build_dir'"
  echo "task_file='$task_file'"
  printf "shares='%s'\n" "$(printf '%s\n' "${shares[@]}")"
  printf "links='%s'\n" "$(printf '%s\n' "${links[@]+"${links[@]}"}")"
} > "$root/guest.conf"

# Stage one: PID 1 in the initramfs. Loads the 9p modules, builds a tmpfs root
# with the read-only shares in it, and switches to it (liblxc's pivot_root
# cannot work from the initramfs itself).
cat > "$root/init" << 'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec > /dev/console 2>&1
# The accelerator probe only checks that this kernel comes up and reaches
# user space.
if grep -qw cgroup2_node_probe /proc/cmdline; then
  echo "probe ok" > /dev/ttyS1
  poweroff -f
fi
fail() {
  echo "cgroup2-node: FAIL boot: $*"
  echo "step boot FAIL $*" > /dev/ttyS1
  poweroff -f
}
. /guest.conf
for m in $(cat /modules/order); do insmod "/modules/$m" || fail "insmod $m"; done
mount -t tmpfs -o mode=0755 guestroot /newroot || fail "tmpfs root"
echo "$links" | while read -r name target; do
  [ -n "$name" ] && ln -s "$target" "/newroot/$name"
done
echo "$shares" | while read -r tag path; do
  [ -n "$tag" ] || continue
  mkdir -p "/newroot$path"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro "$tag" "/newroot$path" ||
    fail "mount $path"
done
mkdir -p /newroot/proc /newroot/sys /newroot/dev /newroot/tmp /newroot/run \
  /newroot/root /newroot/var/lib/lxc /newroot/var/cache/lxc /newroot/var/log /newroot/var/tmp
chmod 1777 /newroot/tmp /newroot/var/tmp
cp /guest.conf /stage2 /newroot/
mount --move /dev /newroot/dev
umount /sys
umount /proc
exec switch_root /newroot /usr/bin/busybox sh /stage2
EOF

# Stage two: PID 1 on the tmpfs root. Every step writes one "step NAME ok|FAIL
# DETAIL" line to the second serial port, which the host reads at the end.
cat > "$root/stage2" << 'EOF'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root TMPDIR=/tmp
. /guest.conf
exec > /dev/console 2>&1
result() { echo "$*" > /dev/ttyS1; }
ok() {
  echo "cgroup2-node: ok    $1${2:+: $2}"
  result "step $1 ok $2"
}
fail() {
  echo "cgroup2-node: FAIL  $1: $2"
  result "step $1 FAIL $2"
}
finish() {
  result "end"
  sync
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
ip link set lo up
ok boot "kernel $(uname -r), $(nproc) CPUs"

# Only cgroup2, at /sys/fs/cgroup.
mount -t cgroup2 cgroup2 /sys/fs/cgroup || { fail cgroup2 "mount failed"; finish; }
cgroup_mounts=$(awk '$3 ~ /^cgroup/ { print $3 " " $2 }' /proc/mounts)
echo "$cgroup_mounts" | sed 's/^/        /'
if [ "$cgroup_mounts" != "cgroup2 /sys/fs/cgroup" ]; then
  fail cgroup2 "cgroup mounts are: $(echo $cgroup_mounts)"
  finish
fi
ok cgroup2 "only cgroup2 is mounted, at /sys/fs/cgroup; available: $(cat /sys/fs/cgroup/cgroup.controllers)"

echo "+cpu +memory +pids" > /sys/fs/cgroup/cgroup.subtree_control
enabled=$(cat /sys/fs/cgroup/cgroup.subtree_control)
missing=""
for c in cpu memory pids; do
  case " $enabled " in *" $c "*) ;; *) missing="$missing $c" ;; esac
done
if [ -n "$missing" ]; then
  fail controllers "not enabled:$missing (subtree_control: $enabled)"
  finish
fi
ok controllers "subtree_control: $enabled"

# liblxc by itself: a busybox container through the command-line tools.
check=/tmp/lxc-check
mkdir -p "$check"
printf 'lxc.net.0.type = none\n' > /tmp/lxc-check.conf
if lxc-create -P "$check" -n check -t busybox -f /tmp/lxc-check.conf > /tmp/lxc-check.log 2>&1 &&
  lxc-start -P "$check" -n check -l info -o /tmp/lxc-check-start.log &&
  lxc-wait -P "$check" -n check -s RUNNING -t 30 &&
  inside=$(lxc-attach -P "$check" -n check -- cat /proc/self/cgroup); then
  ok lxc "busybox container runs; inside it /proc/self/cgroup is $(echo $inside)"
else
  fail lxc "lxc-create, lxc-start or lxc-attach failed"
  tail -n 30 /tmp/lxc-check.log /tmp/lxc-check-start.log 2>/dev/null | sed 's/^/        /'
fi
lxc-stop -P "$check" -n check -k > /dev/null 2>&1
lxc-destroy -P "$check" -n check > /dev/null 2>&1

# The demo, with the built plugin. While the task runs (its resource samples
# take a few seconds) read its container's limits from its cgroup directory.
cd "$repo"
echo 1 > /tmp/demo.rc
{
  "$build_dir/testhost/tarvo-testhost" demo --plugin "$build_dir/main/tarvo-driver-lxc" \
    --task "$task_file" --stats 3 < /dev/null 2>&1
  echo $? > /tmp/demo.rc
} | {
  read_values=0
  while IFS= read -r line; do
    echo "$line"
    case "$line" in
      *" driver.lxc.cgroup = "*) result "fingerprint ${line#* = }" ;;
      "ok    InspectTask: state RUNNING"*)
        [ "$read_values" = 0 ] || continue
        read_values=1
        pid=$(echo "$line" | sed -n 's/.*, pid \([0-9][0-9]*\).*/\1/p')
        cg=$(sed -n 's/^0:://p' "/proc/$pid/cgroup" 2>/dev/null)
        if [ -z "$pid" ] || [ -z "$cg" ]; then
          fail values "no cgroup for the task's init (pid '$pid')"
          continue
        fi
        dir="/sys/fs/cgroup$cg"
        result "cgroup $dir"
        for item in memory.max cpu.weight; do
          if [ -r "$dir/$item" ]; then
            result "value $item $(cat "$dir/$item")"
          else
            fail values "$dir/$item cannot be read"
          fi
        done
        ;;
    esac
  done
  [ "$read_values" = 1 ] || fail values "the task was never seen running"
}
demo_rc=$(cat /tmp/demo.rc)
if [ "$demo_rc" = 0 ]; then ok demo "exit status 0"; else fail demo "exit status $demo_rc"; fi
finish
EOF
chmod 0755 "$root/init" "$root/stage2"

(cd "$root" && find . | busybox cpio -o -H newc 2> /dev/null | gzip -1) > "$work/initramfs.gz"

# --- The accelerator. ---
# KVM where it boots a stock kernel; otherwise qemu's software emulation. Some
# machines offer a /dev/kvm that creates VMs and vCPUs but runs only guests
# built for it (a paravirtual "PVM" host runs a stock kernel into a silent
# hang after its decompressor), so auto mode boots the guest kernel once
# under KVM first and falls back when that shows no sign of life.
accel="${CGROUP2_NODE_ACCEL:-auto}"
kvm_args=(-enable-kvm -cpu host)
tcg_args=(-accel tcg,thread=multi -cpu max)
base_args=(-m 1024 -smp 2 -nodefaults -no-user-config -display none -no-reboot
  -kernel "$kernel" -initrd "$work/initramfs.gz")
probe_kvm() {
  local probe_timeout=${CGROUP2_NODE_PROBE_TIMEOUT:-30}
  : > "$work/probe"
  timeout -k 5 "$probe_timeout" qemu-system-x86_64 "${kvm_args[@]}" "${base_args[@]}" \
    -append "console=ttyS0 panic=-1 rdinit=/init cgroup2_node_probe" \
    -chardev file,id=console,path="$work/probe.console" -serial chardev:console \
    -chardev file,id=result,path="$work/probe" -serial chardev:result < /dev/null > /dev/null 2>&1 || true
  grep -q 'probe ok' "$work/probe"
}
case "$accel" in
  kvm) accel_args=("${kvm_args[@]}") ;;
  tcg) accel_args=("${tcg_args[@]}") ;;
  auto)
    if [ ! -c /dev/kvm ]; then
      say "no /dev/kvm; using qemu's software emulation (TCG)"
      accel=tcg
      accel_args=("${tcg_args[@]}")
    elif probe_kvm; then
      accel=kvm
      accel_args=("${kvm_args[@]}")
    else
      last=$(tr -s '\r\n' '  ' < "$work/probe.console" 2> /dev/null | tr -cd '[:print:]' | tail -c 100)
      say "KVM did not bring kernel $kver to user space within ${CGROUP2_NODE_PROBE_TIMEOUT:-30} s" \
        "(its console ended with: '${last:-nothing}'); using qemu's software emulation (TCG)"
      accel=tcg
      accel_args=("${tcg_args[@]}")
    fi
    ;;
  *) die "CGROUP2_NODE_ACCEL must be auto, kvm or tcg, not '$accel'" ;;
esac

# --- The guest run. ---
qemu=(qemu-system-x86_64 "${accel_args[@]}" "${base_args[@]}"
  -append "console=ttyS0 quiet loglevel=3 panic=-1 cgroup_no_v1=all apparmor=0 rdinit=/init"
  -chardev stdio,id=console,signal=off -serial chardev:console
  -chardev file,id=result,path="$work/result" -serial chardev:result)
for s in "${shares[@]}"; do
  read -r tag path <<< "$s"
  qemu+=(-virtfs "local,path=$path,mount_tag=$tag,security_model=none,readonly=on")
done

say "booting kernel $kver under $accel with $((${#shares[@]})) read-only shares; timeout ${timeout_s} s"
started=$(date +%s)
set +e
timeout -k 10 "$timeout_s" "${qemu[@]}" < /dev/null
qemu_rc=$?
set -e
elapsed=$(($(date +%s) - started))
# The console ends in raw mode lines; start the summary on a fresh line.
echo

# --- What the guest reported. ---
[ -f "$work/result" ] || touch "$work/result"
tr -d '\r' < "$work/result" > "$work/result.txt"
failed=0
if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
  say "FAIL  the guest did not power off within $timeout_s s"
  failed=1
elif [ "$qemu_rc" -ne 0 ]; then
  say "FAIL  qemu exited with status $qemu_rc"
  failed=1
fi
if ! grep -q '^step boot ok' "$work/result.txt"; then
  say "FAIL  the guest did not boot"
  failed=1
fi
if grep -q '^step .* FAIL' "$work/result.txt"; then
  grep '^step .* FAIL' "$work/result.txt" | sed 's/^step \([^ ]*\) FAIL /cgroup2-node: FAIL  \1: /'
  failed=1
fi
if ! grep -qx 'end' "$work/result.txt"; then
  say "FAIL  the guest stopped before its last step"
  failed=1
fi
for step in cgroup2 controllers lxc demo; do
  grep -q "^step $step " "$work/result.txt" || { say "FAIL  step $step did not run"; failed=1; }
done
cgroup_dir=$(sed -n 's/^cgroup //p' "$work/result.txt" | head -n 1)
memory_max=$(sed -n 's/^value memory.max //p' "$work/result.txt" | head -n 1)
cpu_weight=$(sed -n 's/^value cpu.weight //p' "$work/result.txt" | head -n 1)
say "task container cgroup: ${cgroup_dir:-(none)}"
say "memory.max = ${memory_max:-(not read)} (want $want_memory_max, $memory_mb MB)"
say "cpu.weight = ${cpu_weight:-(not read)} (want $want_cpu_weight, from $cpu_shares shares)"
# The layout the plugin publishes, where it publishes one, must be v2 here.
layout=$(sed -n 's/^fingerprint //p' "$work/result.txt" | head -n 1)
say "fingerprint driver.lxc.cgroup = ${layout:-(not published)}"
if [ -n "$layout" ] && [ "$layout" != '"v2"' ]; then
  say "FAIL  the plugin reports layout $layout on a cgroup2-only node"
  failed=1
fi
[ "$memory_max" = "$want_memory_max" ] || failed=1
[ "$cpu_weight" = "$want_cpu_weight" ] || failed=1
say "guest run took $elapsed s"
if [ "$failed" -ne 0 ]; then
  say "FAILED"
  exit 1
fi
say "passed"
