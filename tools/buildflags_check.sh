#!/usr/bin/env bash
# Compiles the program's own sources (not the tests or benchmarks) as the Debian package does: Debian's build flags
# (dpkg-buildflags, hardening on, -O2 with _FORTIFY_SOURCE) and warnings as errors. Some warnings come only with
# those flags (an ignored return value that glibc marks warn_unused_result under _FORTIFY_SOURCE), so the
# sanitizer build never sees them; here they fail as they would fail the package build. Objects go to a scratch
# directory (no debug information, nothing linked), in parallel, through ccache when it is there: a run after an
# unchanged one costs seconds.
#   tools/buildflags_check.sh [BUILD_DIR]   (a configured tree with compile_commands.json; default build-asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-asan}")
[ -f "$build/compile_commands.json" ] || {
  echo "buildflags_check.sh: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -g0 -Werror"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
launcher=$(command -v ccache || true)
/usr/bin/python3 - "$root" "$build" "$flags" "$(nproc)" "$scratch" "$launcher" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys, time
root, build, flags, jobs, scratch, launcher = sys.argv[1], sys.argv[2], shlex.split(sys.argv[3]), int(sys.argv[4]), \
    sys.argv[5], sys.argv[6]
entries = []
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.relpath(e["file"], root)
    inside_build = os.path.relpath(e["file"], build)
    # The program: its folders, and the generated moc files of its own targets.
    if path.split(os.sep)[0] in ("tests", "bench") or inside_build.split(os.sep)[0] in ("tests", "bench"):
        continue
    args = shlex.split(e["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MT", "-MF"):
            skip = True
            continue
        if a in ("-c", "-MD") or a.startswith("-fsanitize") or a.startswith("-fno-sanitize"):
            continue
        kept.append(a)
    obj = os.path.join(scratch, "%d.o" % len(entries))
    entries.append((path, e["directory"], ([launcher] if launcher else []) + kept + flags + ["-c", "-o", obj]))

def compile_one(entry):
    path, directory, args = entry
    done = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    return path, done.returncode, done.stderr

started = time.monotonic()
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, err in pool.map(compile_one, entries):
        if code != 0:
            failed += 1
            sys.stderr.write(err)
print("buildflags_check.sh: %d files with Debian's build flags, %d failed, %.0f s"
      % (len(entries), failed, time.monotonic() - started))
sys.exit(1 if failed else 0)
PY
