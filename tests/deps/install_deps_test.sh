#!/usr/bin/env bash
# The dependency step that every make target runs first.
#
# 1. Each target runs scripts/install-deps.sh before anything else, once,
#    with groups that the script knows ("make -n" shows what make would run).
# 2. The script on fake machines: a PATH of its own holding a fake
#    dpkg-query (answers from a list of installed packages), a fake apt-get
#    (logs its calls, "installs" packages and the commands they bring, fails
#    like apt on a conflict) and a fake id. Nothing on the host is installed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
script=$top/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
case_name=""
case_ok=1
begin() {
  case_name=$1
  case_ok=1
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then
    echo "  failed: $what"
    case_ok=0
  fi
}
end() {
  if ((case_ok)); then
    echo "ok - $case_name"
    passed=$((passed + 1))
  else
    echo "not ok - $case_name"
    failed=$((failed + 1))
  fi
}
contains() { [[ "$1" == *"$2"* ]]; }
lacks() { [[ "$1" != *"$2"* ]]; }

all_groups=()
while read -r name _; do all_groups+=("$name"); done < <("$script" --list)

# ------------------------------------------------ 1. the make targets

# target, then the groups it needs at least ("all": every group).
target_table=(
  "build  build"
  "demo   build demo"
  "test   all"
  "bench  build bench"
  "fuzz   build fuzz"
  "deps   all"
)

run_make_n() { # prints what "make TARGET" would run
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n --no-print-directory -C "$top" "$1"
}

# A machine on which nothing is installed, for dry runs.
empty=$work/empty
mkdir -p "$empty/bin"

fake_env() { # fake_env MACHINE UID COMMAND...
  local machine=$1 uid=$2
  shift 2
  env -i PATH="$machine/bin" FAKE="$machine" FAKE_UID="$uid" "$@"
}

for row in "${target_table[@]}"; do
  read -r target needs <<<"$row"
  if [[ "$needs" == all ]]; then needs=${all_groups[*]}; fi
  begin "make $target runs the dependency step first, once, for: $needs"
  plan=$(run_make_n "$target")
  first=${plan%%$'\n'*}
  check "its first command is scripts/install-deps.sh (it is: '$first')" \
    contains "$first" "scripts/install-deps.sh "
  steps=$(grep -c 'install-deps\.sh' <<<"$plan" || true)
  check "it runs once (it runs $steps times)" test "$steps" -eq 1
  read -r -a groups <<<"${first#*install-deps.sh}"
  for group in $needs; do
    check "it asks for the group $group (it asks for: ${groups[*]})" \
      contains " ${groups[*]} " " $group "
  done
  # The same step as a dry run names the packages of each group it asks for.
  out=$(cd "$top" && fake_env "$empty" 0 /bin/bash "$script" --dry-run "${groups[@]}" 2>&1) \
    && rc=0 || rc=$?
  check "its dry run exits 0 (exit $rc: $out)" test "$rc" -eq 0
  for group in "${groups[@]}"; do
    check "its dry run names the packages of $group" contains "$out" "install-deps: $group: "
  done
  check "a dry run installs nothing" test ! -e "$empty/apt.log"
  end
done

begin "make deps-GROUP runs the dependency step for that group alone"
for group in "${all_groups[@]}"; do
  plan=$(run_make_n "deps-$group")
  check "make deps-$group runs 'scripts/install-deps.sh $group' (it runs: $plan)" \
    test "$plan" = "scripts/install-deps.sh $group"
done
end

# ------------------------------------------------ 2. the script on fake machines

# Every requirement of the table: packages, and COMMAND=PACKAGE pairs.
packages=()
commands=()
provides=()
while read -r _ words; do
  for word in $words; do
    packages+=("${word#*=}")
    if [[ "$word" == *=* && "$word" != /* ]]; then
      commands+=("${word%%=*}")
      provides+=("${word#*=} ${word%%=*}")
    fi
  done
done < <("$script" --list)

# The fakes. FAKE is the machine's folder: installed (package TAB status),
# provides (package command), conflicts (packages apt refuses), apt.log.
write_fakes() {
  local bin=$1/bin
  mkdir -p "$bin"
  cat >"$bin/id" <<'EOF'
#!/bin/bash
[[ "$1" == -u ]] && echo "$FAKE_UID"
EOF
  cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
# dpkg-query -W -f=FORMAT PACKAGE... ; FORMAT is taken to be ${Package}\t${Status}\n
shift 2
rc=0
for pkg; do
  found=0
  while IFS=$'\t' read -r name status; do
    if [[ "$name" == "$pkg" ]]; then printf '%s\t%s\n' "$name" "$status"; found=1; fi
  done <"$FAKE/installed"
  if ((!found)); then echo "dpkg-query: no packages found matching $pkg" >&2; rc=1; fi
done
exit $rc
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
echo "$*" >>"$FAKE/apt.log"
[[ "$1" == update ]] && exit 0
[[ "$1" == install ]] || exit 64
shift
pkgs=()
while (($#)); do
  case "$1" in
    -o) shift 2 ;;
    -*) shift ;;
    *) pkgs+=("$1"); shift ;;
  esac
done
echo "Reading package lists..."
for pkg in "${pkgs[@]}"; do
  while read -r bad; do
    if [[ "$pkg" == "$bad" ]]; then
      echo "The following packages have unmet dependencies:"
      echo " nodejs : Conflicts: $pkg"
      echo "E: Unable to correct problems, you have held broken packages."
      exit 100
    fi
  done <"$FAKE/conflicts"
done
for pkg in "${pkgs[@]}"; do
  printf '%s\tinstall ok installed\n' "$pkg" >>"$FAKE/installed"
  while read -r name cmd; do
    if [[ "$name" == "$pkg" ]]; then
      printf '#!/bin/sh\n' >"$FAKE/bin/$cmd"
      /bin/chmod +x "$FAKE/bin/$cmd"
    fi
  done <"$FAKE/provides"
done
EOF
  chmod +x "$bin/id" "$bin/dpkg-query" "$bin/apt-get"
  : >"$1/installed"
  : >"$1/conflicts"
  printf '%s\n' "${provides[@]}" >"$1/provides"
}

# A machine with everything installed, then "without PACKAGE..." removes
# packages and the commands they bring.
new_machine() {
  machine=$work/$1
  write_fakes "$machine"
  local pkg cmd
  for pkg in "${packages[@]}"; do printf '%s\tinstall ok installed\n' "$pkg" >>"$machine/installed"; done
  for cmd in "${commands[@]}"; do
    printf '#!/bin/sh\n' >"$machine/bin/$cmd"
    chmod +x "$machine/bin/$cmd"
  done
}
without() {
  local pkg name cmd
  for pkg; do
    grep -v "^$pkg	" "$machine/installed" >"$machine/installed.new" || true
    mv "$machine/installed.new" "$machine/installed"
    while read -r name cmd; do
      if [[ "$name" == "$pkg" ]]; then rm -f "$machine/bin/$cmd"; fi
    done <"$machine/provides"
  done
}
# A Node.js from another packager, whose package bundles npm: the commands
# node and npm are there, Debian's npm is not installed and conflicts with it.
node_with_its_own_npm() {
  grep -v "^npm	" "$machine/installed" >"$machine/installed.new" || true
  mv "$machine/installed.new" "$machine/installed"
  echo npm >>"$machine/conflicts"
}
run() { # run UID GROUP... ; sets out and rc
  out=$(cd "$top" && fake_env "$machine" "$1" /bin/bash "$script" "${@:2}" 2>&1) && rc=0 || rc=$?
}
apt_log() { cat "$machine/apt.log" 2>/dev/null || true; }
is_installed() { grep -q "^$1	install ok installed" "$machine/installed"; }

begin "a preinstalled Node.js with its own npm is accepted as it is"
new_machine node-own-npm
node_with_its_own_npm
run 0 "${all_groups[@]}"
check "it exits 0 (exit $rc: $out)" test "$rc" -eq 0
check "it prints nothing (it printed: $out)" test -z "$out"
check "it calls no apt-get (calls: $(apt_log))" test -z "$(apt_log)"
end

begin "a fresh machine of the project's kind: make test's groups are installed in one go"
new_machine fresh
node_with_its_own_npm
without libjson-c-dev libacl1-dev acl chromium libcgicc-dev hyperfine fonts-vlgothic
run 0 "${all_groups[@]}"
check "it exits 0 (exit $rc: $out)" test "$rc" -eq 0
check "it says what it installs" contains "$out" "install-deps: installing:"
check "it names each package" contains "$out" "chromium (for the command chromium)"
mapfile -t calls < <(apt_log)
check "apt-get update comes first (calls: ${calls[*]})" contains "${calls[0]:-}" "update"
check "then one install (calls: ${calls[*]})" test "${#calls[@]}" -eq 2
check "which asks for no npm (calls: ${calls[*]})" lacks "${calls[1]:-} " " npm "
for pkg in libjson-c-dev libacl1-dev acl chromium libcgicc-dev hyperfine fonts-vlgothic; do
  check "$pkg is installed" is_installed "$pkg"
done
: >"$machine/apt.log"
run 0 "${all_groups[@]}"
check "run again, it prints nothing and calls no apt-get (printed: $out; calls: $(apt_log))" \
  test "$rc" -eq 0 -a -z "$out" -a -z "$(apt_log)"
end

begin "a package that cannot be installed is named with apt's reason and stops no other"
new_machine conflict
node_with_its_own_npm
rm "$machine/bin/npm" # node is there, its npm is not
without hyperfine libcgicc-dev
run 0 build bench
check "it fails (exit $rc)" test "$rc" -ne 0
check "it names npm and why it was wanted" contains "$out" "npm (for the command npm) could not be installed"
check "it shows apt's reason" contains "$out" "nodejs : Conflicts: npm"
check "hyperfine is installed all the same" is_installed hyperfine
check "libcgicc-dev is installed all the same" is_installed libcgicc-dev
check "it ends naming what was not installed" contains "$out" "not installed: npm"
end

begin "not root: it names what is missing and the command to run, and installs nothing"
new_machine user
without libjson-c-dev chromium
run 1000 build browser
check "it fails (exit $rc)" test "$rc" -ne 0
check "it names libjson-c-dev" contains "$out" "libjson-c-dev (not installed)"
check "it names chromium" contains "$out" "chromium (for the command chromium)"
check "it gives the command" contains "$out" "apt-get install -y --no-install-recommends libjson-c-dev chromium"
check "it calls no apt-get" test -z "$(apt_log)"
end

begin "a package removed with its configuration kept counts as missing"
new_machine removed
without libjson-c-dev
printf 'libjson-c-dev\tdeinstall ok config-files\n' >>"$machine/installed"
run 0 build
check "it exits 0 (exit $rc: $out)" test "$rc" -eq 0
check "it installs libjson-c-dev (calls: $(apt_log))" contains "$(apt_log)" " libjson-c-dev"
end

begin "a package that does not bring the missing command is an error"
new_machine no-command
without hyperfine
grep -v '^hyperfine ' "$machine/provides" >"$machine/provides.new" || true
mv "$machine/provides.new" "$machine/provides"
run 0 bench
check "it fails (exit $rc)" test "$rc" -ne 0
check "it says the command is still missing" contains "$out" "hyperfine (for the command hyperfine)"
check "it says so after the install" contains "$out" "still missing after the install"
end

begin "a dry run as root names what is missing and installs nothing"
new_machine dry
without hyperfine
run 0 --dry-run bench
check "it exits 0 (exit $rc)" test "$rc" -eq 0
check "it names hyperfine" contains "$out" "hyperfine (for the command hyperfine)"
check "it calls no apt-get" test -z "$(apt_log)"
end

begin "an unknown group is refused"
new_machine unknown
run 0 build nosuchgroup
check "it exits 2 (exit $rc)" test "$rc" -eq 2
check "it names the group" contains "$out" "unknown group 'nosuchgroup'"
end

echo "$passed passed, $failed failed"
((failed == 0))
