#!/usr/bin/env bash
# Installs what a make target needs when it is missing. The Makefile runs it
# once per make run, with the groups of the goals it was given.
#
#   scripts/install-deps.sh GROUP...            check, and as root install
#   scripts/install-deps.sh --dry-run GROUP...  name the groups' packages and
#                                               what is missing; install nothing
#   scripts/install-deps.sh --list              print the table below
#
# Nothing missing: it prints nothing and exits 0 (one dpkg-query call).
# Something missing, as root: "apt-get update", then one "apt-get install" of
# everything missing; if that fails, each package alone, so that one package
# that cannot be installed stops no other, and each failure is named with
# apt's reason. Not root: it names what is missing and the command to run,
# and fails.
set -euo pipefail

# One line per group: the group's name, then what it needs. A word is either
#   PACKAGE           a Debian package that must be installed, or
#   COMMAND=PACKAGE   a command on PATH (or an absolute path), with the Debian
#                     package that brings it only when the command is missing;
#                     a command installed some other way (a Node.js with its
#                     own npm, say) is taken as it is.
# clang stays a package: the fuzz runtime beside it is clang 14's.
DEPS_TABLE=(
  "build   cmake=cmake make=make g++=g++ pkg-config=pkg-config libicu-dev libjson-c-dev libacl1-dev libuchardet-dev node=nodejs npm=npm"
  "test    libgtest-dev libgmock-dev setfacl=acl lighttpd=lighttpd lighttpd-mod-openssl openssl=openssl ssl-cert python3=python3 nginx=nginx apache2=apache2 a2enmod=apache2 htpasswd=apache2-utils /usr/sbin/fcgiwrap=fcgiwrap lintian=lintian systemd-socket-activate=systemd systemd-analyze=systemd ip=iproute2 ps=procps mkfs.ext4=e2fsprogs mount=mount strace=strace /usr/sbin/smbd=samba smbclient=smbclient losetup=mount"
  "browser node=nodejs npm=npm chromium=chromium fonts-vlgothic"
  "demo    lighttpd=lighttpd unshare=util-linux"
  "bench   libbenchmark-dev libssl-dev libcgicc-dev /usr/sbin/php-fpm8.2=php8.2-fpm php8.2-mbstring wrk=wrk hyperfine=hyperfine /usr/bin/time=time valgrind=valgrind perf=linux-perf python3=python3"
  "fuzz    clang libclang-rt-14-dev"
)

APT_OPTIONS=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)

say() { echo "install-deps: $*"; }
warn() { echo "install-deps: $*" >&2; }

# Commands of system tools live in sbin folders that a user's PATH may lack.
for dir in /usr/local/sbin /usr/sbin /sbin; do
  if [[ ":$PATH:" != *":$dir:"* ]]; then PATH="$PATH:$dir"; fi
done

dry_run=0
case "${1:-}" in
  --list)
    printf '%s\n' "${DEPS_TABLE[@]}"
    exit 0
    ;;
  --dry-run)
    dry_run=1
    shift
    ;;
esac

declare -A group_words=()
for line in "${DEPS_TABLE[@]}"; do
  read -r name words <<<"$line"
  group_words[$name]=$words
done

# The requirements of the asked groups, each once, in table order.
declare -A seen=()
wanted=()
for group in "$@"; do
  if [[ -z "${group_words[$group]+x}" ]]; then
    warn "unknown group '$group' (groups: ${!group_words[*]})"
    exit 2
  fi
  words=()
  for word in ${group_words[$group]}; do
    words+=("${word#*=}")
    if [[ -n "${seen[$word]+x}" ]]; then continue; fi
    seen[$word]=1
    wanted+=("$word")
  done
  if ((dry_run)); then say "$group: ${words[*]}"; fi
done
if [[ ${#wanted[@]} -eq 0 ]]; then exit 0; fi

# The installed packages among those named, with one dpkg-query call. A
# package removed with its configuration kept ("deinstall ok config-files")
# is not installed.
declare -A installed=()
installed_packages() {
  installed=()
  local -a names=()
  local word pkg status
  for word in "${wanted[@]}"; do names+=("${word#*=}"); done
  while IFS=$'\t' read -r pkg status; do
    if [[ "$status" == *" ok installed" ]]; then installed[$pkg]=1; fi
  done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${names[@]}" 2>/dev/null || true)
}

has_command() {
  if [[ "$1" == /* ]]; then [[ -x "$1" ]]; else command -v "$1" >/dev/null 2>&1; fi
}

# Sets missing (packages to install) and missing_why (what each is for).
declare -A missing_why=()
find_missing() {
  missing=()
  missing_why=()
  installed_packages
  local word cmd pkg why
  for word in "${wanted[@]}"; do
    pkg=${word#*=}
    if [[ "$word" == *=* ]]; then
      cmd=${word%%=*}
      if has_command "$cmd"; then continue; fi
      why="for the command $cmd"
    else
      if [[ -n "${installed[$pkg]+x}" ]]; then continue; fi
      why="not installed"
    fi
    if [[ -z "${missing_why[$pkg]+x}" ]]; then
      missing+=("$pkg")
      missing_why[$pkg]=$why
    fi
  done
}

describe_missing() {
  local pkg
  for pkg in "${missing[@]}"; do echo "  $pkg (${missing_why[$pkg]})"; done
}

find_missing
if [[ ${#missing[@]} -eq 0 ]]; then
  if ((dry_run)); then say "nothing is missing"; fi
  exit 0
fi

if ((dry_run)); then
  say "missing:"
  describe_missing
  say "would run: apt-get update && apt-get install ${APT_OPTIONS[*]} ${missing[*]}"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  {
    say "missing Debian packages:"
    describe_missing
    say "install them as root, then run make again:"
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  } >&2
  exit 1
fi

# Prints the part of apt's output that says why it failed.
apt_reason() {
  local line in_list=0 shown=0
  local -a lines
  mapfile -t lines <<<"$1"
  for line in "${lines[@]}"; do
    if [[ "$line" == "The following packages have unmet dependencies:" ]]; then
      in_list=1
    elif ((in_list)) && [[ "$line" == " "* ]]; then
      echo "    $line"
      shown=1
    elif [[ "$line" == E:* ]]; then
      in_list=0
      echo "    $line"
      shown=1
    else
      in_list=0
    fi
  done
  if ((!shown)); then
    local n=${#lines[@]} i
    for ((i = n > 5 ? n - 5 : 0; i < n; i++)); do echo "    ${lines[i]}"; done
  fi
}

export DEBIAN_FRONTEND=noninteractive
say "installing:"
describe_missing
if ! out=$(apt-get update -q -o DPkg::Lock::Timeout=600 2>&1); then
  warn "apt-get update failed:"
  apt_reason "$out" >&2
  exit 1
fi
# apt's own account of the install goes to the terminal; when the packages
# cannot all be installed at once, each is tried alone and its failure named.
if ! apt-get install "${APT_OPTIONS[@]}" "${missing[@]}"; then
  say "the packages cannot all be installed at once; trying each alone"
  failed=()
  for pkg in "${missing[@]}"; do
    if out=$(apt-get install "${APT_OPTIONS[@]}" "$pkg" 2>&1); then
      say "installed $pkg"
    else
      failed+=("$pkg")
      warn "$pkg (${missing_why[$pkg]}) could not be installed:"
      apt_reason "$out" >&2
    fi
  done
  if [[ ${#failed[@]} -gt 0 ]]; then
    warn "not installed: ${failed[*]}"
    exit 1
  fi
fi

# Whatever was installed must now answer for what was missing.
find_missing
if [[ ${#missing[@]} -gt 0 ]]; then
  warn "still missing after the install:"
  describe_missing >&2
  exit 1
fi
say "done"
