#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests under them.
# R itself is not instrumented, so the ASan runtime is preloaded into it. NDEBUG is left
# undefined so that the assertions of the headers run too.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=_build/san-lib
mkdir -p "$lib"
makevars=$(mktemp)
trap 'rm -f "$makevars"' EXIT
cat > "$makevars" <<'MK'
CXXFLAGS = -UNDEBUG -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
MK
R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --no-test-load --library="$lib" .
rm -f src/*.o src/*.so
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
log=_build/sanitize.log
# R keeps memory until exit by design, so leak reports would be R's own.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$PWD/_build/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/_build/ubsan"
rm -f _build/asan.* _build/ubsan.*
export KELPIE_GCTORTURE=${KELPIE_GCTORTURE:-true}
# tests that read the process's memory know that freed memory stays held
export KELPIE_SANITIZE=true
# the sanitizers' reports are counted even when tests fail
set +e
LD_PRELOAD="$asan $ubsan" Rscript tools/run-tests.R "$lib" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
reports=$(cat _build/asan.* _build/ubsan.* 2>/dev/null | grep -c -E "ERROR: AddressSanitizer|runtime error" || true)
echo "sanitizer reports: $reports"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
