#!/usr/bin/env bash
# Lists the temporaries that g++ 12 destroys twice in a coroutine: within
# the full expression of a co_await, a value with a destructor made without
# a constructor call (an aggregate built with braces, also a `{}` default
# argument of one, or a lambda capturing such a value by copy). The frame
# keeps a bitwise copy and both are destroyed: a double free, or a free of a
# string's inline buffer. Name such a value before the co_await (see Task in
# core/Korvo.Zentra/common/coro/asio.h).
#   scripts/check-coawait-temporaries.sh [jobs]
# Runs clang-query (Debian's clang-tools-16) over build/default's compile
# commands; a configured build/default is needed (scripts/build.sh). Exits 1
# when it finds any. It parses every translation unit, about as long as a
# build's compile step.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${1:-$(nproc)}"
query=/usr/lib/llvm-16/bin/clang-query
[ -x "$query" ] || { echo "needs clang-query: apt-get install clang-tools-16" >&2; exit 2; }
db_in=build/default/compile_commands.json
[ -f "$db_in" ] || { echo "no $db_in: configure build/default first (scripts/build.sh)" >&2; exit 2; }
work="$(mktemp -d /tmp/coawait.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# clang cannot read g++'s precompiled headers: each is included as text, from
# a copy beside which no .gch lies. clang 16 spells the standard c++2b and
# needs __cpp_concepts raised to offer std::expected (as the fuzz build does).
python3 - "$db_in" "$work" <<'PY'
import json, os, re, shutil, sys
db_in, work = sys.argv[1], sys.argv[2]
out = []
def text_header(m):
    src = m.group(1)
    dst = os.path.join(work, "pch", src.split("/")[-2], "cmake_pch.hxx")
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copy(src, dst)
    return "-include " + dst
for e in json.load(open(db_in)):
    cmd = e["command"]
    if "-x c++-header" in cmd or "_autogen/" in e["file"]:
        continue
    cmd = re.sub(r"-include (\S+cmake_pch\.hxx)", text_header, cmd)
    cmd = cmd.replace("-Winvalid-pch", "").replace(
        "-std=c++23", "-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
    cmd = re.sub(r"-Wno-(mismatched-new-delete|array-bounds|stringop-overread|subobject-linkage)\b", "", cmd)
    out.append(dict(e, command=cmd))
os.makedirs(os.path.join(work, "db"))
json.dump(out, open(os.path.join(work, "db", "compile_commands.json"), "w"))
with open(os.path.join(work, "files"), "w") as f:
    f.write("\n".join(sorted({e["file"] for e in out})) + "\n")
PY

# A full expression holding a co_await of its own function (not one inside a
# lambda it passes on) and such a temporary of that same function.
cat > "$work/query" <<EOF
set traversal AsIs
set output diag
match exprWithCleanups(isExpansionInFileMatching("^$root/(core|app|host)/"), forCallable(decl().bind("f")), hasDescendant(coawaitExpr(forCallable(equalsBoundNode("f")))), hasDescendant(cxxBindTemporaryExpr(forCallable(equalsBoundNode("f")), has(expr(anyOf(initListExpr(), lambdaExpr())))).bind("temporary")))
EOF
mkdir "$work/out"
xargs -a "$work/files" -P "$jobs" -I{} sh -c \
  '"$1" -p "$2/db" -f "$2/query" "$3" > "$2/out/$(printf %s "$3" | md5sum | cut -c1-16)" 2>&1 || true' \
  _ "$query" "$work" {}
sites="$(cat "$work"/out/* | grep -A1 '"temporary" binds here' | grep -v '^--' | paste - - |
  sed -e 's/: note: "temporary" binds here//' -e "s#^$root/##" | sort -u || true)"
if [ -n "$sites" ]; then
  echo "temporaries of a co_await that g++ 12 destroys twice:"
  echo "$sites"
  exit 1
fi
echo "no such temporary in $(wc -l < "$work/files") translation units"
