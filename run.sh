#!/usr/bin/env bash
# Builds and runs Orvelle. ./run.sh --demo runs it on the bundled demo covers.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target orvelle
if [[ "${1:-}" == "--demo" ]]; then
  shift
  export ORVELLE_DEMO=1
  if [[ -d assets/demo-covers ]]; then export ORVELLE_DEMO_COVERS="$PWD/assets/demo-covers"; fi
fi
exec ./build/orvelle "$@"
