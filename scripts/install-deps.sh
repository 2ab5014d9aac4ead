#!/usr/bin/env bash
# Installs the missing Debian packages of a set:
#   install-deps.sh run    what the program needs to build and run (scripts/deps-run.txt)
#   install-deps.sh test   that and what the tests need (scripts/deps-test.txt), with Debian's
#                          Node.js and npm when there is no `node` command (a Node that is
#                          already there is left as it is)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
set_name=${1:-}
case "$set_name" in
  run) lists=("$here/deps-run.txt") ;;
  test) lists=("$here/deps-run.txt" "$here/deps-test.txt") ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}")
if [[ "$set_name" == test ]] && ! command -v node >/dev/null; then
  wanted+=(nodejs npm)
fi
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ "$set_name" == test ]] && command -v node >/dev/null && ! command -v npm >/dev/null; then
  echo "node is installed without npm, which the page tests need: install npm for it" >&2
  exit 1
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
