#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need (scripts/packages.txt). apt-get resolves the whole list in one step,
# the check and the installation with the same options, so packages that
# cannot be installed together fail here on every machine, also on one that
# already has all of them; setup never removes a package.
#
#   scripts/setup.sh           installs what is missing (as root, or via sudo)
#   scripts/setup.sh --check   only checks that the list installs as one set
#                              (and that its downloads are there); changes
#                              nothing and needs no root
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/packages.txt

mode=install
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: setup.sh [--check]" >&2; exit 2 ;;
esac

fail() {
  echo "setup: $*" >&2
  exit 1
}

installs=()
downloads=()
while read -r name how extra; do
  case "$name" in ''|'#'*) continue ;; esac
  [ -z "${extra:-}" ] || fail "$list: more than a name and \"download\": $name $how $extra"
  case "${how:-}" in
    "") installs+=("$name") ;;
    download) downloads+=("$name") ;;
    *) fail "$list: unknown word after $name: $how" ;;
  esac
done < "$list"
[ "${#installs[@]}" -gt 0 ] || fail "$list names no package"

# Architectures named in the list other than the machine's own.
native=$(dpkg --print-architecture)
archs=()
for p in "${installs[@]}" "${downloads[@]}"; do
  case "$p" in
    *:*) a=${p##*:}
         [ "$a" = "$native" ] || [[ " ${archs[*]} " == *" $a "* ]] || archs+=("$a") ;;
  esac
done
missing_archs() {
  local have a
  have=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for a in "${archs[@]}"; do
    [[ "$have" == *" $a "* ]] || echo "$a"
  done
}

# The same options for the check and the installation: what was simulated
# is what gets done. --no-remove: a package that would have to make way
# for the set is a conflict, not something to remove.
apt_options=(--no-install-recommends --no-upgrade --no-remove)

simulation=""
simulate() {
  simulation=$(apt-get install --simulate "${apt_options[@]}" "${installs[@]}" 2>&1)
}
downloads_missing() {
  local d
  for d in "${downloads[@]}"; do
    apt-get download --print-uris "$d" > /dev/null 2>&1 || echo "$d"
  done
}
# What apt said against the set: the packages it would remove or could not
# fit, and its errors.
explain() {
  awk '/REMOVED:|unmet dependencies:/ {show = 1}
       /^[0-9]+ upgraded|^E:|^W:/ {show = 0}
       (show || /^E:|^W:/) && shown++ < 30' <<< "$simulation" >&2
}
to_install() {
  grep -c '^Inst ' <<< "$simulation" || true
}

if [ "$mode" = check ]; then
  absent=$(missing_archs)
  [ -z "$absent" ] || fail "architecture(s) not added: $(echo $absent) (scripts/setup.sh adds them)"
  if ! simulate; then
    explain
    fail "FAIL: the ${#installs[@]} packages of $list cannot be installed as one set"
  fi
  unavailable=$(downloads_missing)
  [ -z "$unavailable" ] || fail "FAIL: cannot download $(echo $unavailable)"
  echo "setup: the ${#installs[@]} packages install as one set ($(to_install) not installed here)," \
       "${#downloads[@]} download(s) available"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo > /dev/null || fail "run as root (or install sudo)"
  sudo="sudo"
fi
updated=""
update() {
  echo "setup: apt-get update"
  $sudo apt-get update -qq
  updated=1
}

absent=$(missing_archs)
if [ -n "$absent" ]; then
  for a in $absent; do
    echo "setup: adding architecture $a"
    $sudo dpkg --add-architecture "$a"
  done
  update
fi
# Stale or missing package lists look like a missing package: update once.
# (The downloads are fetched by the build, scripts/fetch-libfdt.sh.)
if ! simulate; then
  [ -n "$updated" ] || update
  if ! simulate; then
    explain
    fail "the ${#installs[@]} packages of $list cannot be installed as one set"
  fi
fi

count=$(to_install)
if [ "$count" -eq 0 ]; then
  echo "setup: all ${#installs[@]} packages present"
  exit 0
fi
# The lists may be older than the archive: refresh them before downloading.
[ -n "$updated" ] || update
echo "setup: installing the set (${#installs[@]} packages, $count to install with dependencies)"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${apt_options[@]}" "${installs[@]}"
echo "setup: done"
