#!/usr/bin/env bash
# The layer, documentation and lock checks on small trees of their own: each must pass a clean tree and
# fail, naming the place, on an include of a higher layer and on a stale or bare anchor.
#   check_scripts_test.sh <source dir>
set -euo pipefail
source_dir="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect <0|1> <text the output must hold, or ""> <command...>
  local want="$1" text="$2"; shift 2
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAILED (exit $rc, wanted $want${text:+, output with \"$text\"}): $*"
    echo "$out"
    failures=$((failures + 1))
  fi
}

tree="$work/tree"
mkdir -p "$tree/src/common" "$tree/src/data" "$tree/src/client" "$tree/sdk/sim" "$tree/platform" "$tree/docs"
printf '#pragma once\nint Clock();\n' >"$tree/src/common/clock.h"
printf '#include "common/clock.h"\n#include "sim/world.h"\nint Store() { return Clock(); }\n' >"$tree/src/data/store.cpp"
printf '#include "data/store.h"\n' >"$tree/src/client/front.cpp"
printf '#pragma once\n' >"$tree/src/data/store.h"
printf '#pragma once\n#include "platform/win.h"\n' >"$tree/sdk/sim/world.h"
printf '#pragma once\n' >"$tree/platform/win.h"
expect 0 "" "$source_dir/scripts/check-layers" --root "$tree"

# A lower layer including a higher one, directly or by a path relative to its own folder.
printf '#include "client/front.h"\n' >"$tree/src/data/bad.cpp"
printf '#pragma once\n' >"$tree/src/client/front.h"
expect 1 "src/data/bad.cpp:1: includes client/front.h" "$source_dir/scripts/check-layers" --root "$tree"
rm "$tree/src/data/bad.cpp"
printf '#include "../data/store.h"\n' >"$tree/src/common/up.h"
expect 1 "src/common/up.h:1" "$source_dir/scripts/check-layers" --root "$tree"
rm "$tree/src/common/up.h"
printf '#include "common/clock.h"\n' >"$tree/sdk/sim/clip.cpp"
expect 1 "sdk/sim/clip.cpp:1" "$source_dir/scripts/check-layers" --root "$tree"
rm "$tree/sdk/sim/clip.cpp"
# The angle form resolves through the same search folders; a system header names no file of the tree.
printf '#include <mutex>\n#include <sqlite3.h>\n#include <common/clock.h>\n' >"$tree/src/data/angle.cpp"
expect 0 "" "$source_dir/scripts/check-layers" --root "$tree"
printf '#include <mutex>\n#include <client/front.h>\n' >"$tree/src/data/angle.cpp"
expect 1 "src/data/angle.cpp:2: includes client/front.h" "$source_dir/scripts/check-layers" --root "$tree"
rm "$tree/src/data/angle.cpp"

doc="$tree/docs/map.md"
printf 'The store reads the clock at `src/data/store.cpp:3` `Store`; a declaration at `src/common/clock.h:2` `Clock`.\n' >"$doc"
expect 0 "" "$source_dir/scripts/check-docs" --root "$tree"
printf 'Stale: `src/data/store.cpp:1` `Missing`.\n' >>"$doc"
expect 1 "map.md:2: \`Missing\` is not declared at" "$source_dir/scripts/check-docs" --root "$tree"
printf 'The store reads the clock at `src/data/gone.cpp:3` `Store`.\n' >"$doc"
expect 1 "src/data/gone.cpp does not exist" "$source_dir/scripts/check-docs" --root "$tree"
printf 'Past the end: `src/common/clock.h:40` `Clock`.\n' >"$doc"
expect 1 "has no line 40" "$source_dir/scripts/check-docs" --root "$tree"
printf 'Bare: `src/common/clock.h:2` and nothing.\n' >"$doc"
expect 1 "names no symbol after it" "$source_dir/scripts/check-docs" --root "$tree"
# An anchor holds at the symbol's declaration or definition only, not at a use near it: a call, a
# lock annotation naming it, a comment.
printf 'A call: `src/data/store.cpp:3` `Clock`.\n' >"$doc"
expect 1 "\`Clock\` is not declared at" "$source_dir/scripts/check-docs" --root "$tree"
printf '#pragma once\nclass Jar {\n    // m_mutex guards the count.\n    int Count() REQUIRES(m_mutex);\n\n\n\n\n    Mutex m_mutex;\n    int m_count GUARDED_BY(m_mutex);\n    int m_lid OWNED_BY_THREAD("tavro-jar") = 0;\n};\n' >"$tree/src/data/jar.h"
printf 'Used: `src/data/jar.h:4` `Jar::m_mutex`.\n' >"$doc"
expect 1 "\`Jar::m_mutex\` is not declared at" "$source_dir/scripts/check-docs" --root "$tree"
printf 'Declared: `src/data/jar.h:9` `Jar::m_mutex`, `src/data/jar.h:4` `Jar::Count`, `src/data/jar.h:2` `Jar`.\n' >"$doc"
printf 'Marked: `src/data/jar.h:10` `Jar::m_count`, `src/data/jar.h:11` `Jar::m_lid`.\n' >>"$doc"
expect 0 "" "$source_dir/scripts/check-docs" --root "$tree"
# One line off is stale too; --fix moves each anchor (a range as a whole) to its symbol's nearest
# declaration and leaves what it cannot place listed.
printf 'Off: `src/data/jar.h:8` `Jar::m_mutex`, `src/data/jar.h:3-5` `Jar::Count`, `src/data/jar.h:1` `Jar::Gone`.\n' >"$doc"
expect 1 "\`Jar::m_mutex\` is not declared at src/data/jar.h:8 (declared at line 9" "$source_dir/scripts/check-docs" --root "$tree"
expect 1 "\`Jar::Gone\` is not declared at src/data/jar.h:1" "$source_dir/scripts/check-docs" --root "$tree" --fix
expect 0 "" grep -qF 'Off: `src/data/jar.h:9` `Jar::m_mutex`, `src/data/jar.h:3-5` `Jar::Count`, `src/data/jar.h:1` `Jar::Gone`.' "$doc"
printf 'Moved: `src/data/jar.h:7` `Jar::m_mutex`, `src/data/jar.h:5-6` `Jar::Count`.\n' >"$doc"
expect 0 "" "$source_dir/scripts/check-docs" --root "$tree" --fix
expect 0 "" grep -qF 'Moved: `src/data/jar.h:9` `Jar::m_mutex`, `src/data/jar.h:4-5` `Jar::Count`.' "$doc"
rm "$tree/src/data/jar.h"

# The lock check on a tree of its own: a guarded member read under its lock passes; read without it
# (through a function that needs the lock) fails, naming the file and the lock.
locks="$work/locks"
mkdir -p "$locks/src/common" "$locks/src/data"
cp "$source_dir/src/common/mutex.h" "$source_dir/src/common/thread_annotations.h" \
  "$source_dir/src/common/deferred_raises.h" "$source_dir/src/common/mutex_types.h" "$locks/src/common/"
cat >"$locks/src/data/counter.h" <<'END'
#pragma once
#include "common/mutex.h"
class Counter {
public:
    int Read() {
        tavro::MutexLock lock(&m_mutex);
        return ReadLocked();
    }
    int ReadLocked() REQUIRES(m_mutex) { return m_count; }

private:
    tavro::Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex) = 0;
};
END
printf '#include "data/counter.h"\nint Total(Counter &c) { return c.Read(); }\n' >"$locks/src/data/counter.cpp"
expect 0 "" "$source_dir/scripts/check-locks" --root "$locks"
sed -i 's/tavro::MutexLock lock(&m_mutex);//' "$locks/src/data/counter.h"
expect 1 "requires holding mutex 'm_mutex'" "$source_dir/scripts/check-locks" --root "$locks"
expect 1 "--- src/data/counter.cpp" "$source_dir/scripts/check-locks" --root "$locks"
# The hub copies the host's callback under its lock: the checkout's hub with that lock taken out fails.
hub="$work/hub"
mkdir -p "$hub"
for d in src include sdk platform; do cp -rs "$source_dir/$d" "$hub/$d"; done
rm "$hub/src/client/app_center.cpp"
sed '/MutexLock lock(&m_callbackMutex);/d' "$source_dir/src/client/app_center.cpp" >"$hub/src/client/app_center.cpp"
expect 1 "reading variable 'm_hostCallback' requires holding mutex 'm_callbackMutex'" \
  "$source_dir/scripts/check-locks" --root "$hub" src/client/app_center.cpp
expect 0 "" "$source_dir/scripts/check-locks" src/client/app_center.cpp
# So is the password cipher's key cache: forgetting the keys without its lock fails.
rm "$hub/src/data/password_cipher.cpp"
sed '/MutexLock lock(&cache.mutex);/d' "$source_dir/src/data/password_cipher.cpp" >"$hub/src/data/password_cipher.cpp"
expect 1 "calling function 'Clear' requires holding mutex 'cache.mutex'" \
  "$source_dir/scripts/check-locks" --root "$hub" src/data/password_cipher.cpp
expect 0 "" "$source_dir/scripts/check-locks" src/data/password_cipher.cpp

# The checkout itself passes both.
expect 0 "" "$source_dir/scripts/check-layers"
expect 0 "" "$source_dir/scripts/check-docs"

[ "$failures" -eq 0 ] && echo "check scripts: all cases pass"
exit "$failures"
