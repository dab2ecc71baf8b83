#!/usr/bin/env bash
# Every fuzz target for a short while in a clang ASan+UBSan build; any
# finding fails the run and names the input that caused it.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/fuzz --seconds "${VARNOLT_FUZZ_SECONDS:-20}"
