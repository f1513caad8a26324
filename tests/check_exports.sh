#!/usr/bin/env bash
# Compares the dynamic symbols that the library defines with the list of its C interface.
set -euo pipefail
lib="$1"
expected="$2"
# Only global symbols can be bound by a host; a GNU-unique inline variable of the C++ library
# (std::piecewise_construct in unoptimised builds) stays in the table as a local entry.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ {print $3}' | sort -u)
want=$(grep -v '^#' "$expected" | grep -v '^$' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from the C interface:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exported symbols: $(echo "$actual" | wc -l) as expected"
