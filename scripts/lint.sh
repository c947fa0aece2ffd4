#!/usr/bin/env bash
# The habits the build checks on the project's own C++ files (frontend,
# link, protocol, platform, service, tests, bench, completion):
#   format    clang-format's verdict against .clang-format (nothing changed)
#   tidy      clang-tidy's checks (.clang-tidy) over the native build's
#             compile commands; configures build/native as ./test.sh does
#   includes  the layer matrix on every quoted include
#             (tests/lint/include_rules.py)
#   scripts/lint.sh [format] [tidy] [includes]   the parts named, or all
#   scripts/lint.sh --fix-format                 formats the files in place
# JOBS sets how many clang-tidy runs go at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(frontend link protocol platform service tests bench completion)
build=build/native
jobs=${JOBS:-$(nproc)}

parts=()
fix_format=false
for arg in "$@"; do
  case $arg in
    format|tidy|includes) parts+=("$arg") ;;
    --fix-format) fix_format=true ;;
    *) echo "usage: scripts/lint.sh [format] [tidy] [includes] | --fix-format" >&2; exit 2 ;;
  esac
done
[ ${#parts[@]} -gt 0 ] || parts=(format tidy includes)

# clang-format or clang-tidy under its plain name, else Debian's versioned one.
tool() {
  local name
  for name in "$1" "$1-14"; do
    if command -v "$name" >/dev/null 2>&1; then echo "$name"; return; fi
  done
  echo "scripts/lint.sh: $1 is missing (scripts/deps.sh --lint installs it)" >&2
  exit 1
}

sources() {
  find "${folders[@]}" -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z
}

if $fix_format; then
  sources | xargs -0 "$(tool clang-format)" -i --style=file
  echo "lint: formatted"
  exit 0
fi

check_format() {
  local format
  format=$(tool clang-format)
  if sources | xargs -0 -n 40 -P "$jobs" "$format" --dry-run -Werror --style=file; then
    echo "lint format: ok"
  else
    echo "lint format: files differ from .clang-format; scripts/lint.sh --fix-format formats them" >&2
    return 1
  fi
}

check_tidy() {
  local tidy
  tidy=$(tool clang-tidy)
  # The compile commands of the build ./test.sh native makes, so that the
  # two share one cache.
  cmake -S . -B "$build" -G Ninja -DVARENTA_WERROR=ON -DVARENTA_BENCHMARKS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  local out
  out=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$out'" RETURN
  # The project's own translation units, not GoogleTest's.
  python3 - "$build/compile_commands.json" "$PWD" "${folders[@]}" >"$out/files" <<'EOF'
import json, os, sys
db, top, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), top)
    if path.split(os.sep)[0] in folders and path not in seen:
        seen.add(path)
        print(path)
EOF
  # Each file's findings go to a file of their own, so parallel runs do not
  # mix their lines. -Wno-error: the build's -Werror would make clang's own
  # warnings (a different compiler from the build's) fail the run.
  tr '\n' '\0' <"$out/files" | xargs -0 -P "$jobs" -I{} sh -c '
    log="$3/$(printf %s "$1" | tr / _).log"
    "$2" -p "$4" --quiet --extra-arg=-Wno-error "$1" >"$log" 2>&1 || echo "$1" >>"$3/failed"
  ' _ {} "$tidy" "$out" "$build"
  local count
  count=$(wc -l <"$out/files")
  if [ ! -s "$out/failed" ]; then
    echo "lint tidy: ok ($count files)"
    return 0
  fi
  # Headers are seen through each target's include root (build/native/layers):
  # shown under their own path. A finding in a header comes once per file
  # that includes it: each is shown once.
  sort "$out/failed" | while read -r file; do
    cat "$out/$(printf %s "$file" | tr / _).log"
  done | sed "s#$PWD/$build/layers/[^/]*/##; s#$PWD/##" |
    python3 -c '
import re, sys
start = re.compile(r"^\S+:\d+:\d+: (warning|error): ")
generated = re.compile(r"^\d+ (warning|error)s? (and \d+ errors? )?generated\.$")
blocks, seen, findings = [[]], set(), 0
for line in sys.stdin:
    if generated.match(line):
        continue
    if start.match(line):
        blocks.append([])
    blocks[-1].append(line)
for block in blocks:
    if block and block[0] not in seen:
        seen.add(block[0])
        findings += bool(start.match(block[0]))
        sys.stdout.write("".join(block))
print("lint tidy: %d findings" % findings, file=sys.stderr)
'
  echo "lint tidy: failed in $(wc -l <"$out/failed") of $count files" >&2
  return 1
}

check_includes() {
  python3 tests/lint/include_rules.py --root .
}

status=0
for part in "${parts[@]}"; do
  "check_$part" || status=1
done
exit $status
