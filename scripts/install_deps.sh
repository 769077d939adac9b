#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# As root it runs apt-get; otherwise it prints the line to run.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libbenchmark-dev libssl-dev libtbb-dev cc65
          python3-dev python3-numpy python3-pytest
          python3-setuptools python3-wheel python3-venv python3-pip python3-hypothesis python3-pil)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "missing Debian packages; run as root:" >&2
  echo "  $line" >&2
  exit 1
fi
