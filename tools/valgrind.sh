#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck and counts the errors it reports in the package's code.
set -uo pipefail
cd "$(dirname "$0")/.."
log=_build/valgrind.log
# memcheck runs code some fifty times slower; the corpus's time limit must allow for it
export KELPIE_CORPUS_TIME_LIMIT=${KELPIE_CORPUS_TIME_LIMIT:-900}
R -d "valgrind --error-limit=no --track-origins=yes --num-callers=30" --vanilla \
  -f tools/run-tests.R --args _build/lib > "$log" 2>&1
status=$?
tail -n 3 "$log"
# R's own start-up triggers reports; count those whose stack passes through the package.
ours=$(awk '/^==[0-9]+== [A-Z][a-z]+.*(Invalid|uninitialised|Mismatched|overlap|Syscall)/ {block=1; hit=0; next}
            block && /kelpieWeights/ {hit=1}
            block && /^==[0-9]+== $/ {if (hit) n++; block=0}
            END {print n+0}' "$log")
grep -E "ERROR SUMMARY" "$log" | tail -n 1
echo "valgrind errors in kelpieWeights: $ours"
[ "$status" -eq 0 ] && [ "$ours" -eq 0 ]
