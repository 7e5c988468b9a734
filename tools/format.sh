#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format and the repository's .clang-format, in place; with --check,
# changes nothing, names every file that differs and fails.
#   tools/format.sh [--check] [FILE...]      (default: every tracked .cpp and .h file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed (tools/setup.sh)" >&2; exit 1; }
cd "$root"
if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find app bench cli dialogs entry support tests windows -name '*.cpp' -o -name '*.h' | sort)
fi

if [ $check = 0 ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "format.sh: $f is not formatted (tools/format.sh $f)" >&2
    differ=$((differ + 1))
  fi
done
if [ $differ -gt 0 ]; then
  echo "format.sh: $differ of ${#files[@]} files are not formatted" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
