#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, when they are
# missing. As root it runs "apt-get update" once and installs them; otherwise
# it names what is missing and fails.
#   scripts/install-deps.sh GROUP...   (groups: build test demo bench fuzz)
set -euo pipefail

declare -A GROUP_PACKAGES=(
  [build]="cmake make g++ pkg-config libicu-dev libjson-c-dev libacl1-dev libuchardet-dev npm"
  [test]="libgtest-dev libgmock-dev util-linux acl clang libclang-rt-14-dev lighttpd chromium nodejs"
  [demo]="lighttpd util-linux"
  [bench]="libbenchmark-dev libssl-dev libcgicc-dev hyperfine time valgrind linux-perf python3"
  [fuzz]="clang libclang-rt-14-dev"
)

wanted=()
for group in "$@"; do
  [[ -n "${GROUP_PACKAGES[$group]+x}" ]] || { echo "install-deps: unknown group $group" >&2; exit 2; }
  for pkg in ${GROUP_PACKAGES[$group]}; do wanted+=("$pkg"); done
done

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
