#!/usr/bin/env bash
# Installs the build tree into a scratch prefix with cmake --install and checks
# the tree: exactly the expected files, in the GNU directories, with working
# programs, readable gzipped manual pages that man finds, and the documents.
# Usage: install_test.sh BUILD_DIR CONFIG VERSION PROGRAM...   (VERSION: project(VERSION))
set -euo pipefail

build_dir=$1
config=$2
project_version=$3
shift 3
programs=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

# A DESTDIR from the caller's environment would send the files elsewhere.
env -u DESTDIR cmake --install "$build_dir" --config "$config" --prefix "$prefix" >"$scratch/install.log" \
  || { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# The whole tree, and nothing else (no static libraries, headers or test programs).
expected=()
for program in "${programs[@]}"; do
  expected+=("bin/$program" "share/man/man1/$program.1.gz")
done
expected+=(share/bash-completion/completions/krimpel
           share/doc/krimpel/copyright
           share/doc/krimpel/changelog.gz)
diff <(printf '%s\n' "${expected[@]}" | sort) \
     <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >&2 \
  || fail "installed tree differs from the expected one (< expected, > installed)"

for program in "${programs[@]}"; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not executable"
  page=$prefix/share/man/man1/$program.1.gz
  gzip -t "$page" || fail "$page is not a valid gzip file"
  # Decompressed into a file first: grep -q leaves at the first match, and gzip,
  # still writing into the pipe, would end by SIGPIPE and fail the pipeline.
  gzip -dc "$page" >"$scratch/page"
  grep -q "^\.TH ${program^^} 1 " "$scratch/page" || fail "$page holds no $program(1) page"
  # man finds the page under the prefix, as it will under /usr.
  found=$(man --manpath="$prefix/share/man" -w "$program") || fail "man -w $program finds nothing"
  [[ $found == "$page" ]] || fail "man -w $program gives $found, not $page"
done

# The installed krimpel runs and is this version.
version=$("$prefix/bin/krimpel" -V) || fail "installed krimpel -V failed"
[[ ${version%%$'\n'*} == "krimpel v$project_version+cvs  "* ]] || fail "unexpected version line: $version"

if [[ " ${programs[*]} " == *" imgconv "* ]]; then
  # A count of 0 starts and stops the library and converts nothing.
  "$prefix/bin/imgconv" -bench 0 nothing >"$scratch/imgconv.out" 2>&1 \
    || { cat "$scratch/imgconv.out" >&2; fail "installed imgconv -bench 0 failed"; }
  [[ ! -s $scratch/imgconv.out ]] || fail "imgconv -bench 0 wrote: $(cat "$scratch/imgconv.out")"
fi

# The completion script is bash and defines krimpel's completion.
bash --norc --noprofile -c 'source "$1" && complete -p krimpel' _ \
  "$prefix/share/bash-completion/completions/krimpel" >/dev/null \
  || fail "the installed completion does not register krimpel"

grep -q '^License: MIT$' "$prefix/share/doc/krimpel/copyright" || fail "copyright names no MIT license"
gzip -dc "$prefix/share/doc/krimpel/changelog.gz" >"$scratch/changelog"
head -n1 "$scratch/changelog" | grep -qF "krimpel ($project_version) " \
  || fail "changelog.gz does not start with the $project_version entry"

echo "install tree OK: ${#expected[@]} files under $prefix"
