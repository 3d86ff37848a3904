#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need and
# that is missing. When everything is present it does nothing and needs no
# network. Retries apt-get while Debian's registry cannot be reached.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git dpkg-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev
  lxc lxc-dev lxc-templates busybox-static
  nlohmann-json3-dev libmsgpack-cxx-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if "${sudo_cmd[@]}" apt-get update -q && \
     "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "apt-get failed (attempt $attempt); retrying in 30 s" >&2
  sleep 30
done
echo "could not install: ${missing[*]}" >&2
exit 1
