#!/usr/bin/env bash
# Loads krimpel's bash completion into a non-interactive bash (no rc files,
# no bash-completion package) and checks what it offers: the registration,
# options by prefix (exactly the options krimpel accepts when the program is
# given), JPEG names in any letter case plus directories for file arguments,
# only directories after -d/--dest, and nothing after -m/--max.
# Usage: completion_test.sh COMPLETION_SCRIPT [KRIMPEL_PROGRAM]
set -euo pipefail

script=$(realpath "$1")
krimpel=${2:+$(realpath "$2")}

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/sub" "$scratch/tree/dir two" "$scratch/tree/sub/deeper"
touch "$scratch/tree/a.jpg" "$scratch/tree/B.JPEG" "$scratch/tree/c.Jpeg" "$scratch/tree/e f.jpg" \
      "$scratch/tree/d.png" "$scratch/tree/jpg" "$scratch/tree/notes.jpg.txt" "$scratch/tree/sub/x.jpg"

# Runs the completion for the words given (the last is the one being completed)
# inside a fresh bash in the scratch tree; prints the candidates sorted, one a line.
# COMP_WORDBREAKS is the first argument: bash's default splits "--dest=x" at '='.
complete_words() {
  local breaks=$1
  shift
  (cd "$scratch/tree" && env -i PATH="$PATH" HOME="$scratch" LC_ALL=C \
     bash --norc --noprofile -c '
       source "$1" || exit 99
       COMP_WORDBREAKS=$2
       shift 2
       COMP_WORDS=("$@")
       COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
       COMP_LINE="${COMP_WORDS[*]}"
       COMP_POINT=${#COMP_LINE}
       COMPREPLY=()
       _krimpel krimpel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
       ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"
     ' _ "$script" "$breaks" "$@") | LC_ALL=C sort
}
default_breaks=$' \t\n"'"'"'><=;|&(:'

expect() {  # expect DESCRIPTION EXPECTED-LINES WORD...
  local what=$1 want=$2
  shift 2
  local got
  got=$(complete_words "$default_breaks" "$@")
  [[ $got == "$(printf '%s' "$want" | LC_ALL=C sort)" ]] \
    || fail "$what: completing '$*' offered [${got//$'\n'/, }], expected [${want//$'\n'/, }]"
}

# Registration, as a non-interactive shell sees it after loading the file.
registered=$(env -i PATH="$PATH" bash --norc --noprofile -c 'source "$1" && complete -p krimpel' _ "$script") \
  || fail "sourcing $script or complete -p krimpel failed"
[[ $registered == "complete -F _krimpel krimpel" ]] || fail "complete -p krimpel gives: $registered"

expect "long options by prefix" $'--stdout\n--strict\n--strip-all\n--strip-com\n--strip-exif\n--strip-iptc' krimpel --st
expect "a unique prefix" '--preserve' krimpel -v --pre
expect "a shared prefix" $'--preserve\n--progressive' krimpel --pr
expect "the long-only option" '--progressive' krimpel --pro
expect "an option that wants its value" '--keep=' krimpel --ke
expect "options after a file name" $'--verbose\n--version' krimpel -t a.jpg --v
expect "a short option" '-V' krimpel -V
expect "no option for an unknown prefix" '' krimpel --overw

# Every option offered is one that krimpel accepts, and every accepted one is offered.
offered=$(complete_words "$default_breaks" krimpel - | sed 's/=$//')
if [[ -n $krimpel ]]; then
  usage=$("$krimpel" -h 2>&1) || true   # -h ends with status 1
  accepted=$(printf '%s\n' "$usage" | grep -E '^  -' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' \
             | sed 's/^[ ,]*//' | grep -vx -- '--overwrite' | LC_ALL=C sort -u)
  diff <(printf '%s\n' "$accepted") <(printf '%s\n' "$offered") >&2 \
    || fail "options offered differ from krimpel's usage text less --overwrite (< accepted, > offered)"
fi
grep -qx -- '-o' <<<"$offered" || fail "-o is not offered"
! grep -qx -- '--overwrite' <<<"$offered" || fail "--overwrite is offered, but krimpel rejects it"

# File arguments: .jpg/.jpeg in any case and directories to descend into.
expect "JPEG names and directories" $'B.JPEG\na.jpg\nc.Jpeg\ndir two\ne f.jpg\nsub' krimpel ''
expect "JPEG names after options" $'B.JPEG\na.jpg\nc.Jpeg\ndir two\ne f.jpg\nsub' krimpel -p -t ''
expect "inside a directory" $'sub/deeper\nsub/x.jpg' krimpel -n sub/
expect "by prefix" 'c.Jpeg' krimpel c
expect "a PNG file is not offered" '' krimpel d.
expect "a .jpg that is not the extension" '' krimpel no
expect "a file named just jpg" '' krimpel j

# Destination directory: directories only, in every spelling of the option.
expect "after -d" $'dir two\nsub' krimpel -d ''
expect "after -d with a prefix" 'sub' krimpel -d s
expect "after --dest" $'dir two\nsub' krimpel --dest ''
expect "after an abbreviated --de" $'dir two\nsub' krimpel --de ''
expect "after --dest= (split at =)" $'dir two\nsub' krimpel --dest =
expect "after --dest=s (split at =)" 'sub' krimpel --dest = s
got=$(complete_words $' \t\n' krimpel --dest=s)
[[ $got == '--dest=sub' ]] || fail "completing --dest=s without '=' in the word breaks offered [$got]"
expect "attached to -d" '-dsub' krimpel -ds

# A quality value or a least saving: nothing to offer, and never file names.
expect "after -m" '' krimpel -m ''
expect "after --max=" '' krimpel --max =
expect "after --skip-below=" '' krimpel --skip-below =
got=$(complete_words $' \t\n' krimpel --skip-below=1)
[[ -z $got ]] || fail "completing --skip-below=1 without '=' in the word breaks offered [$got]"

# The kinds --keep adds, also after a comma and in every spelling of the option.
expect "after --keep=" $'all\nicc\nmulti\norientation\nxmp' krimpel --keep =
expect "after --keep=m" 'multi' krimpel --keep = m
expect "after --ke" $'all\nicc\nmulti\norientation\nxmp' krimpel --ke ''
expect "after a comma" $'icc,all\nicc,icc\nicc,multi\nicc,orientation\nicc,xmp' krimpel --keep = icc,
got=$(complete_words $' \t\n' krimpel --keep=icc,x)
[[ $got == '--keep=icc,xmp' ]] || fail "completing --keep=icc,x without '=' in the word breaks offered [$got]"

echo "bash completion OK"
