#!/usr/bin/env bash
# Renders both manual pages with man --warnings (groff) and fails on any
# warning; then checks krimpel(1) against the program itself: the OPTIONS
# section documents exactly the options that krimpel's usage text lists and
# the program accepts, and the page carries the program's version; the
# README's option list names every option of the usage text.
# Usage: man_test.sh MAN_DIR KRIMPEL_PROGRAM README
set -euo pipefail

man_dir=$1
krimpel=$2
readme=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v man >/dev/null || fail "man is not installed (Debian package man-db)"
command -v groff >/dev/null || fail "groff is not installed (Debian package groff-base)"
command -v mandoc >/dev/null || fail "mandoc is not installed (Debian package mandoc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export LC_ALL=C.UTF-8

for page in krimpel.1 imgconv.1; do
  for width in 80 60; do
    # --warnings as man(1) gives it, then every warning groff knows.
    for warnings in --warnings --warnings=all; do
      MANWIDTH=$width man "$warnings" -E UTF-8 -l "$man_dir/$page" >"$scratch/out" 2>"$scratch/err" \
        || fail "man $warnings -l $page failed: $(cat "$scratch/err")"
      [[ ! -s $scratch/err ]] || fail "$page at width $width, $warnings: $(cat "$scratch/err")"
      [[ -s $scratch/out ]] || fail "$page rendered to nothing"
    done
  done
done

# mandoc's checker, as lintian and other systems' man read the pages: not even a style note.
mandoc -Tlint -Wstyle "$man_dir/krimpel.1" "$man_dir/imgconv.1" >"$scratch/lint" 2>&1 \
  || fail "mandoc -Tlint: $(cat "$scratch/lint")"
[[ ! -s $scratch/lint ]] || fail "mandoc -Tlint: $(cat "$scratch/lint")"

# Rendered on one long line per paragraph, without hyphenation, so that every
# option name stands whole.
MANWIDTH=1000 man --nh --nj -E UTF-8 -l "$man_dir/krimpel.1" >"$scratch/krimpel.txt" 2>/dev/null

# Option names in the usage text: its option lines begin with two blanks and '-'.
usage=$("$krimpel" -h 2>&1 >/dev/null) && fail "krimpel -h ended with status 0"
option_names() { grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | sed 's/^[ ,]*//' | sort -u; }
printf '%s\n' "$usage" | grep -E '^  -' | option_names >"$scratch/usage_options"
[[ $(wc -l <"$scratch/usage_options") -gt 10 ]] || fail "no options found in krimpel -h: $usage"

# --overwrite is in the usage text but not accepted; the page must not offer it.
if "$krimpel" --overwrite >/dev/null 2>"$scratch/err"; then :; fi
grep -q "unrecognized option\|unrecognised option" "$scratch/err" \
  || fail "krimpel now accepts --overwrite; document it in krimpel.1 and update this test"
grep -vx -- '--overwrite' "$scratch/usage_options" >"$scratch/accepted" || true

# The tags of the OPTIONS section: lines indented by exactly seven blanks that
# begin with '-'; a tag ends where two blanks begin the description.
awk '/^OPTIONS/{inside=1; next} /^[A-Z]/{inside=0} inside' "$scratch/krimpel.txt" \
  | grep -E '^       -' | sed -E 's/^ +//; s/  .*//' | option_names >"$scratch/documented"
diff "$scratch/accepted" "$scratch/documented" >&2 \
  || fail "krimpel.1 OPTIONS differ from the options krimpel accepts (< accepted, > documented)"

# Every exit status the program uses has its own entry.
awk '/^EXIT STATUS/{inside=1; next} /^[A-Z]/{inside=0} inside' "$scratch/krimpel.txt" \
  | grep -oE '^       [0-9]+ ' | tr -d ' ' | sort >"$scratch/statuses"
[[ $(paste -sd' ' "$scratch/statuses") == "0 1 2 3" ]] \
  || fail "EXIT STATUS of krimpel.1 lists: $(paste -sd' ' "$scratch/statuses")"

# The README's option list (the text block under "krimpel's options") has every
# option the usage text has, --overwrite aside (it is not accepted).
awk '/^## krimpel.s options/{inside=1; next} /^## /{inside=0} inside' "$readme" \
  | awk '/^```/{n++; next} n==1' | option_names >"$scratch/readme_options"
missing=$(comm -23 "$scratch/accepted" "$scratch/readme_options")
[[ -z $missing ]] || fail "README's option list lacks: $missing"

# The footer carries the program's version and a date in ISO form; the page
# quotes the version line as the program prints it.
version_line=$("$krimpel" -V | head -n1)
version=$(sed -E 's/^krimpel v([^ ]+) .*/\1/' <<<"$version_line")
for page in krimpel.1 imgconv.1; do
  grep -q "^\.TH [A-Z]* 1 \"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\" \"krimpel $version\"" "$man_dir/$page" \
    || fail "$page does not name version $version and a YYYY-MM-DD date in its .TH line"
done
grep -qF "$version_line" "$scratch/krimpel.txt" || fail "krimpel.1 does not quote the version line: $version_line"

echo "manual pages OK"
