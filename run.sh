#!/usr/bin/env bash
# Sets everything up, builds, lays out an installation under $VENDREL_ROOT (default ./var)
# and runs the product in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
export VENDREL_ROOT=${VENDREL_ROOT:-$PWD/var}
scripts/install-root "$VENDREL_ROOT"
