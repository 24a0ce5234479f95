#!/usr/bin/env bash
# Builds the Debian package with cpack in a configured build directory and
# checks it the way a distribution would: its files and their owners
# (dpkg-deb -c), its control fields and the dependencies that dpkg-shlibdeps
# computed from the binaries (dpkg-deb -f), lintian with no error, then
# installs it with apt-get, runs both programs from /usr/bin and removes it.
# Usage: packaging/check-deb.sh BUILD_DIR
# Needs: cmake (cpack), dpkg-dev, file, lintian, man-db; run as root.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build_dir=$(realpath "$1")
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
step() { echo "check-deb: $*"; }

for tool in cpack dpkg-deb dpkg-shlibdeps file lintian apt-get man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[[ -f $build_dir/CPackConfig.cmake ]] || fail "$build_dir is not a configured build directory"

scratch=$(mktemp -d)
installed_here=0
cleanup() {
  if ((installed_here)); then
    step "removing the package"
    apt-get purge -y -q krimpel >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; echo "check-deb: could not remove krimpel" >&2; }
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

step "building the programs and the package"
cmake --build "$build_dir" --parallel 8 >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; fail "build failed"; }
out_dir=$build_dir/deb
rm -rf "$out_dir"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$out_dir"/krimpel_*.deb)
shopt -u nullglob
[[ ${#debs[@]} -eq 1 ]] || fail "expected one krimpel_*.deb in $out_dir, found ${#debs[@]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "krimpel_1.2.2_$arch.deb" ]] || fail "unexpected package file name $(basename "$deb")"
step "built $(basename "$deb")"

# ---- contents: exactly these files, owned by root, with sane modes -----------
dpkg-deb -c "$deb" >"$scratch/contents" || fail "dpkg-deb -c failed"
cat "$scratch/contents"
expected_files=(
  ./usr/bin/imgconv
  ./usr/bin/krimpel
  ./usr/share/bash-completion/completions/krimpel
  ./usr/share/doc/krimpel/changelog.gz
  ./usr/share/doc/krimpel/copyright
  ./usr/share/man/man1/imgconv.1.gz
  ./usr/share/man/man1/krimpel.1.gz
)
diff <(printf '%s\n' "${expected_files[@]}") \
     <(awk '$1 !~ /^d/ {print $6}' "$scratch/contents" | sort) >&2 \
  || fail "package files differ from the expected list (< expected, > packed)"
awk '$2 != "root/root" {bad = 1; print "not root/root: " $0} END {exit bad}' "$scratch/contents" >&2 \
  || fail "files not owned by root"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {bad = 1; print "directory mode: " $0}
     $1 !~ /^d/ && $6 ~ /\/bin\// && $1 != "-rwxr-xr-x" {bad = 1; print "program mode: " $0}
     $1 ~ /^-/ && $6 !~ /\/bin\// && $1 != "-rw-r--r--" {bad = 1; print "file mode: " $0}
     END {exit bad}' "$scratch/contents" >&2 || fail "unexpected file modes"

# ---- control fields and computed dependencies ----------------------------------
dpkg-deb -f "$deb" >"$scratch/control" || fail "dpkg-deb -f failed"
cat "$scratch/control"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == krimpel ]] || fail "Package: $(field Package)"
[[ $(field Version) == 1.2.2 ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == graphics ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) == "The krimpel developers <maintainers@users.noreply.c-seed-0e175ee2.example>" ]] \
  || fail "Maintainer: $(field Maintainer)"
[[ -z $(field Homepage) ]] || fail "unexpected Homepage: $(field Homepage)"
description=$(field Description)
[[ $description == *$'\n'* ]] || fail "the description has no extended part"
depends=$(field Depends)
[[ -n $depends ]] || fail "no Depends: shlibdeps computed nothing"
# One package name per entry; alternatives and versions stripped.
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | sort -u)
for pattern in 'libjpeg62-turbo' 'libmagickwand-6\.q16-[0-9]+' 'libmagickcore-6\.q16-[0-9]+' 'libc6'; do
  grep -qxE "$pattern" <<<"$dep_names" || fail "Depends lacks $pattern: $depends"
done
# Versions come from the shlibs files, as dpkg-shlibdeps writes them.
grep -qE 'libjpeg62-turbo \(>= [^)]+\)' <<<"$depends" || fail "libjpeg62-turbo has no version bound: $depends"

# ---- lintian: no error ---------------------------------------------------------------
step "lintian"
# Exit status 2: a tag at --fail-on level (error) was found; 1: lintian itself failed.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 --display-info "$deb" >"$scratch/lintian" 2>"$scratch/lintian.err" \
  || lintian_status=$?
cat "$scratch/lintian"
if ((lintian_status != 0 && lintian_status != 2)); then
  cat "$scratch/lintian.err" >&2
  fail "lintian did not run (status $lintian_status)"
fi
if grep -q '^E: ' "$scratch/lintian" || ((lintian_status == 2)); then
  fail "lintian reports errors"
fi

# ---- install it, use it, remove it -----------------------------------------------
step "installing with apt-get"
# A package left installed by an interrupted earlier check goes first.
if dpkg-query -W -f='${Status}' krimpel 2>/dev/null | grep -q 'installed'; then
  step "removing an older krimpel package first"
  apt-get purge -y -q krimpel >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; fail "could not remove the older package"; }
fi
installed_here=1
apt-get install -y -q "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "apt-get install failed"; }
[[ $(command -v krimpel) == /usr/bin/krimpel ]] || fail "krimpel on PATH is $(command -v krimpel), not /usr/bin/krimpel"

version=$(/usr/bin/krimpel -V) || fail "/usr/bin/krimpel -V failed"
[[ ${version%%$'\n'*} == "krimpel v1.2.2+cvs  "* ]] || fail "krimpel -V: $version"
/usr/bin/imgconv -bench 0 nothing >"$scratch/imgconv.out" 2>&1 \
  || { cat "$scratch/imgconv.out" >&2; fail "/usr/bin/imgconv -bench 0 failed"; }

# Both programs together: imgconv writes a JPEG of the library's built-in
# picture, krimpel optimizes it in place, imgconv reads the result back.
(
  cd "$scratch"
  /usr/bin/imgconv rose: -quality 90 rose.jpg || fail "imgconv could not write rose.jpg"
  line=$(/usr/bin/krimpel -p rose.jpg) || fail "krimpel rose.jpg failed"
  echo "$line"
  [[ $line =~ ^rose\.jpg\ [0-9]+x[0-9]+\ 24bit\ [A-Za-z/]+\ \ \[OK\]\ [0-9]+\ --\>\ [0-9]+\ bytes\ \(-?[0-9]+\.[0-9]{2}%\),\ (optimized|skipped)\.$ ]] \
    || fail "unexpected krimpel result line: $line"
  /usr/bin/imgconv rose.jpg rose.png || fail "imgconv cannot read krimpel's result"
  shopt -s nullglob
  leftovers=(krimpel-*.tmp)
  [[ ${#leftovers[@]} -eq 0 ]] || fail "temporary files left: ${leftovers[*]}"
)

# Minimal images tell dpkg not to unpack manual pages; elsewhere man must find them.
if [[ ! -e /usr/share/man/man1/krimpel.1.gz ]] && grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  step "dpkg here excludes /usr/share/man: manual pages not checked after installing"
else
  for program in krimpel imgconv; do
    page=$(man -w "$program") || fail "man finds no page for $program"
    [[ $page == /usr/share/man/man1/$program.1.gz ]] || fail "man -w $program: $page"
  done
fi
bash --norc --noprofile -c 'source /usr/share/bash-completion/completions/krimpel && complete -p krimpel' >/dev/null \
  || fail "the installed completion does not load"

step "OK: $(basename "$deb") builds, passes lintian, installs and runs"
