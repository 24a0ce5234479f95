#!/usr/bin/env bash
# Builds the Debian packages the way a distribution does and checks them:
#  - dpkg-buildpackage -us -uc in a copy of the source tree (the tree itself
#    stays clean): krimpel, imgconv and their dbgsym packages, the package's
#    tests run by dh_auto_test;
#  - the files of each package, and their Depends (krimpel: libjpeg62-turbo
#    and the C/C++ runtimes only; imgconv: MagickWand and MagickCore);
#  - lintian --fail-on error,warning, showing the info and pedantic tags too;
#  - hardening-check on both programs: PIE, stack protector, fortified
#    functions, read-only relocations, immediate binding;
#  - apt-get install of both packages, both programs run from /usr/bin,
#    man -w and the bash completion, the autopkgtest (debian/tests/smoke)
#    against the installed packages;
#  - a second build in another folder, byte-identical packages;
#  - apt-get purge of both.
# Usage: packaging/check-deb.sh [OUT_DIR]   (default: build; the packages and
#        the logs go to OUT_DIR/deb). JOBS sets the build's parallelism.
# Needs: dpkg-dev, debhelper, devscripts (hardening-check), lintian, man-db,
#        git, and the Build-Depends of debian/control; run as root.
set -euo pipefail

[[ $# -le 1 ]] || { echo "usage: $0 [OUT_DIR]" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$source_dir/build}"
out_dir=$(cd "${1:-$source_dir/build}" && pwd)/deb
jobs=${JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
step() { echo "check-deb: $*"; }

for tool in dpkg-buildpackage dpkg-deb dh lintian hardening-check apt-get man git cmp; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[[ $(id -u) -eq 0 ]] || fail "run as root: the packages are installed with apt-get"

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
packages=(krimpel imgconv)
rm -rf "$out_dir"
mkdir -p "$out_dir/logs"
logs=$out_dir/logs

scratch=$(mktemp -d)
installed_here=0
cleanup() {
  if ((installed_here)); then
    step "purging the packages"
    apt-get purge -y -q "${packages[@]}" >"$logs/purge.log" 2>&1 \
      || { cat "$logs/purge.log" >&2; echo "check-deb: could not purge ${packages[*]}" >&2; }
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Copies the files git knows (tracked, and new ones not ignored) to $1: no
# build folder, no editor files, nothing of an earlier package build.
copy_tree() {
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do [[ -e $f || -L $f ]] && printf '%s\0' "$f"; done \
     | tar --null -T - -cf -) | tar -xf - -C "$1"
}

# Builds in $1/krimpel-$version with the options given after it; the results land in $1.
build_in() {
  local dir=$1 log=$2
  shift 2
  copy_tree "$dir/krimpel-$version"
  (cd "$dir/krimpel-$version" && dpkg-buildpackage -us -uc -j"$jobs" "$@") >"$log" 2>&1 \
    || { tail -n 60 "$log" >&2; fail "dpkg-buildpackage failed in $dir (log: $log)"; }
}

# ---- build ---------------------------------------------------------------------
step "dpkg-buildpackage -us -uc (source and binaries, tests included)"
first=$scratch/first
build_in "$first" "$logs/build-first.log"
debs=()
for p in "${packages[@]}"; do
  for name in "${p}_${version}_$arch.deb" "$p-dbgsym_${version}_$arch.deb"; do
    [[ -f $first/$name ]] || fail "$name was not built; built: $(cd "$first" && ls -- *.deb)"
    debs+=("$name")
  done
done
[[ $(cd "$first" && ls -- *.deb | wc -l) -eq 4 ]] || fail "unexpected packages: $(cd "$first" && ls -- *.deb)"
grep -E '^ *[0-9]+% tests passed|^Total Test time' "$logs/build-first.log" || fail "dh_auto_test ran no test"
cp "$first"/*.deb "$first"/*.changes "$first"/*.buildinfo "$first"/*.dsc "$first"/*.tar.* "$out_dir/"
step "built ${debs[*]}"

# ---- files and dependencies -------------------------------------------------------
expect_files() {  # expect_files PACKAGE FILE...
  local deb=$first/$1_${version}_$arch.deb
  shift
  dpkg-deb -c "$deb" >"$scratch/contents"
  diff <(printf '%s\n' "$@" | sort) <(awk '$1 !~ /^d/ {print $6}' "$scratch/contents" | sort) >&2 \
    || fail "$(basename "$deb"): files differ from the expected list (< expected, > packed)"
  awk '$2 != "root/root" {bad = 1; print "not root/root: " $0} END {exit bad}' "$scratch/contents" >&2 \
    || fail "$(basename "$deb"): files not owned by root"
}
expect_files krimpel ./usr/bin/krimpel ./usr/share/bash-completion/completions/krimpel \
  ./usr/share/doc/krimpel/changelog.gz ./usr/share/doc/krimpel/copyright ./usr/share/man/man1/krimpel.1.gz
expect_files imgconv ./usr/bin/imgconv ./usr/share/doc/imgconv/changelog.gz ./usr/share/doc/imgconv/copyright \
  ./usr/share/man/man1/imgconv.1.gz

dep_names() {  # one package name per line, alternatives and versions dropped
  dpkg-deb -f "$first/$1_${version}_$arch.deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' \
    | sort -u
}
for p in "${packages[@]}"; do
  echo "$p: Depends: $(dpkg-deb -f "$first/${p}_${version}_$arch.deb" Depends)"
done
unexpected=$(dep_names krimpel | grep -vxE 'libjpeg62-turbo|libc6|libgcc-s1|libstdc\+\+6' || true)
[[ -z $unexpected ]] || fail "krimpel depends on more than libjpeg62-turbo and the C/C++ runtimes: $unexpected"
dep_names krimpel | grep -qx libjpeg62-turbo || fail "krimpel does not depend on libjpeg62-turbo"
for pattern in 'libmagickwand-6\.q16-[0-9]+' 'libmagickcore-6\.q16-[0-9]+'; do
  dep_names imgconv | grep -qxE "$pattern" || fail "imgconv's Depends lack $pattern"
done

# ---- lintian ----------------------------------------------------------------------------
step "lintian --fail-on error,warning (info and pedantic tags shown)"
changes=$first/krimpel_${version}_$arch.changes
lintian_status=0
lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 "$changes" \
  >"$logs/lintian.txt" 2>"$logs/lintian.err" || lintian_status=$?
cat "$logs/lintian.txt"
((lintian_status == 0)) || { cat "$logs/lintian.err" >&2; fail "lintian (status $lintian_status)"; }
step "lintian: $(grep -c '^[EWIPX]: ' "$logs/lintian.txt" || true) tags"

# ---- install, run, check ------------------------------------------------------------------
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    step "purging an older $p first"
    apt-get purge -y -q "$p" >"$logs/purge-old.log" 2>&1 || { cat "$logs/purge-old.log" >&2; fail "could not purge $p"; }
  fi
done
step "apt-get install ./krimpel_${version}_$arch.deb ./imgconv_${version}_$arch.deb"
installed_here=1
(cd "$first" && apt-get install -y -q "./krimpel_${version}_$arch.deb" "./imgconv_${version}_$arch.deb") \
  >"$logs/install.log" 2>&1 || { cat "$logs/install.log" >&2; fail "apt-get install failed"; }

step "hardening-check"
for p in "${packages[@]}"; do
  # Its status also counts control-flow protection, which Debian 12's flags do not ask for.
  hardening-check "/usr/bin/$p" >"$scratch/hardening" || true
  cat "$scratch/hardening"
  for line in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
              'Read-only relocations' 'Immediate binding'; do
    grep -q "^ $line: yes" "$scratch/hardening" || fail "hardening-check /usr/bin/$p: $line is not yes"
  done
done

for p in "${packages[@]}"; do
  [[ $(command -v "$p") == /usr/bin/$p ]] || fail "$p on PATH is $(command -v "$p"), not /usr/bin/$p"
done
version_line=$(/usr/bin/krimpel -V | head -n1) || fail "/usr/bin/krimpel -V failed"
[[ $version_line == "krimpel v${version%%-*}+cvs  "* ]] || fail "krimpel -V: $version_line"
/usr/bin/imgconv -bench 0 nothing >"$scratch/imgconv.out" 2>&1 \
  || { cat "$scratch/imgconv.out" >&2; fail "/usr/bin/imgconv -bench 0 failed"; }

# Minimal images tell dpkg not to unpack manual pages; elsewhere man must find them.
if [[ ! -e /usr/share/man/man1/krimpel.1.gz ]] && grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  step "dpkg here excludes /usr/share/man: manual pages not checked after installing"
else
  for p in "${packages[@]}"; do
    page=$(man -w "$p") || fail "man finds no page for $p"
    [[ $page == /usr/share/man/man1/$p.1.gz ]] || fail "man -w $p: $page"
    echo "man -w $p: $page"
  done
fi
registered=$(bash --norc --noprofile -c 'source /usr/share/bash-completion/completions/krimpel && complete -p krimpel') \
  || fail "the installed completion does not load"
echo "completion: $registered"

# As autopkgtest runs it: from the unpacked source, against the installed
# packages, with its own scratch folder; any output on stderr fails it.
step "autopkgtest debian/tests/smoke against the installed packages"
mkdir "$scratch/autopkgtest"
(cd "$first/krimpel-$version" && AUTOPKGTEST_TMP=$scratch/autopkgtest PATH=/usr/bin:/bin \
   debian/tests/smoke) 2>"$scratch/smoke.err" || { cat "$scratch/smoke.err" >&2; fail "debian/tests/smoke failed"; }
[[ ! -s $scratch/smoke.err ]] || { cat "$scratch/smoke.err" >&2; fail "debian/tests/smoke wrote on stderr"; }

# ---- reproducible ------------------------------------------------------------------------------
step "dpkg-buildpackage -us -uc -b in a second folder"
second=$scratch/second/elsewhere
build_in "$second" "$logs/build-second.log" -b
different=0
for name in "${debs[@]}"; do
  if cmp -s "$first/$name" "$second/$name"; then
    echo "identical: $name ($(stat -c %s "$first/$name") bytes, sha256 $(sha256sum <"$first/$name" | cut -c1-16)...)"
  else
    echo "DIFFERENT: $name" >&2
    mkdir -p "$out_dir/second"
    cp "$second/$name" "$out_dir/second/"
    different=1
  fi
done
((different == 0)) || fail "the two builds differ: compare $out_dir/*.deb with $out_dir/second/*.deb"

step "OK: ${debs[*]}: lintian clean, hardened, installed, run, byte-identical in two folders"
