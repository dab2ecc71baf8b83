#!/usr/bin/env bash
# Every fuzz target for a short while in a clang ASan+UBSan build; any
# finding fails the run and names the input that caused it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Every target gets its seconds; as many run at once as there are cores.
exec bash scripts/fuzz --seconds "${VARNOLT_FUZZ_SECONDS:-20}" --jobs "${VARNOLT_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}"
