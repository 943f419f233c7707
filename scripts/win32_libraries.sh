#!/usr/bin/env bash
# The libraries modhost.exe is built with, from Debian's source packages of
# the versions the Linux build uses: libsndfile 1.2.0 as a DLL (CMake,
# ENABLE_EXTERNAL_LIBS=OFF) and KISS FFT 131.1.0 (header-only kissfft.hh),
# with their licence texts (licenses/libsndfile.txt, licenses/kissfft.txt),
# which go into the release zip.
#
#   scripts/win32_libraries.sh            fetch and build them unless cached
#   scripts/win32_libraries.sh --prefix   print the cached folder (exit 1 if
#                                         it is not there yet)
#
# The result is cached outside any build tree, in
# ${MODHOST_LIBRARY_CACHE:-${XDG_CACHE_HOME:-~/.cache}/modhost-win32-libraries}/KEY,
# KEY naming the source versions, the mingw-w64 toolchain's and this recipe's
# hash, so every build and CI run on the machine reuses it. The sources come
# through `apt-get source` with an apt configuration and lists of its own:
# deb-src entries for the Debian mirror the machine's own apt sources name.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
source_version_of() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true; }

# The Linux build's packages name the source versions, so both builds use one.
kissfft_version=$(source_version_of libkissfft-dev)
sndfile_version=$(source_version_of libsndfile1-dev)
gcc_version=$(version_of g++-mingw-w64-i686-posix)
binutils_version=$(version_of binutils-mingw-w64-i686)
crt_version=$(version_of mingw-w64-i686-dev)
for known in kissfft_version sndfile_version gcc_version binutils_version crt_version; do
  if [[ -z "${!known}" ]]; then
    echo "win32_libraries: a package is missing ($known unknown); run scripts/bootstrap.sh as root" >&2
    exit 1
  fi
done
recipe=$(cat "$0" "$repo/cmake/mingw32.cmake" | sha256sum | cut -c1-12)
key="kissfft-${kissfft_version}_sndfile-${sndfile_version}_gcc-${gcc_version}_binutils-${binutils_version}_crt-${crt_version}_${recipe}"
key=${key//[^A-Za-z0-9._+-]/_}
cache_root=${MODHOST_LIBRARY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/modhost-win32-libraries}
prefix=$cache_root/$key

if [[ "${1:-}" == --prefix ]]; then
  if [[ ! -f "$prefix/complete" ]]; then
    echo "win32_libraries: $prefix is not built; run scripts/bootstrap.sh" >&2
    exit 1
  fi
  echo "$prefix"
  exit 0
fi
[[ -f "$prefix/complete" ]] && exit 0

mkdir -p "$cache_root"
# One build at a time; whoever waited finds it made.
exec 9>"$cache_root/.lock"
flock 9
[[ -f "$prefix/complete" ]] && exit 0

work=$(mktemp -d "$cache_root/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Runs a step with its output kept in LOG, shown (its end) only when it fails.
quietly() {
  local log=$work/$1
  shift
  "$@" >"$log" 2>&1 || {
    tail -40 "$log" >&2
    exit 1
  }
}
echo "win32_libraries: building libsndfile $sndfile_version and kissfft $kissfft_version for win32" >&2

# deb-src twins of the machine's Debian entries (one-line .list and deb822
# .sources files alike), for apt's eyes only.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
{
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$list" ]] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+([^[:space:]]*\/debian(-security)?\/?)[[:space:]]/deb-src\1 \2 /p' "$list"
  done
} >"$apt_dir/sources.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$sources" ]] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       {
         stanza = ""; debian = 0; binary = 0
         n = split($0, lines, "\n")
         for (i = 1; i <= n; i++) {
           line = lines[i]
           if (line ~ /^#/) continue
           if (line ~ /^Types:/) { binary = (line ~ /[[:space:]]deb([[:space:]]|$)/); line = "Types: deb-src" }
           if (line ~ /^URIs:/ && line ~ /\/debian(-security)?\/?([[:space:]]|$)/) debian = 1
           if (line ~ /^Enabled:[[:space:]]*no/) binary = 0
           stanza = stanza line "\n"
         }
         if (debian && binary) printf "%s", stanza "\n"
       }' "$sources" >"$apt_dir/sources.list.d/$(basename "$sources")"
done
if ! grep -qs . "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.sources; then
  echo "win32_libraries: no Debian mirror in /etc/apt/sources.list*" >&2
  exit 1
fi
# Hooks of the system's update (command-not-found and the like) are not ours to run.
cat >"$apt_dir/apt.conf" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir";
Dir::Cache::Archives "$apt_dir/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "$(id -un)";
EOF
apt_private=(-c "$apt_dir/apt.conf" -q)
quietly apt-update.log apt-get "${apt_private[@]}" update
# apt-get source unpacks into the folder it runs in.
quietly apt-source.log env -C "$work" apt-get "${apt_private[@]}" source "kissfft=$kissfft_version" \
  "libsndfile=$sndfile_version"
kissfft_source=$(find "$work" -maxdepth 1 -type d -name 'kissfft-*' | head -1)
sndfile_source=$(find "$work" -maxdepth 1 -type d -name 'libsndfile-*' | head -1)

stage=$work/prefix
mkdir -p "$stage/include/kissfft" "$stage/licenses"

# KISS FFT: its C++ header, the one the Linux build includes from libkissfft-dev.
cp "$kissfft_source/kissfft.hh" "$stage/include/kissfft/"
{
  echo "modhost.exe contains KISS FFT $kissfft_version (Debian's source package kissfft)."
  echo
  cat "$kissfft_source/COPYING"
  echo
  cat "$kissfft_source/LICENSES/BSD-3-Clause"
} >"$stage/licenses/kissfft.txt"

# libsndfile: a DLL of its own code alone (no FLAC, Ogg, Opus, MPEG), with
# the C runtime's helpers linked in so it needs only system DLLs, and no
# time stamp, so that every build of it is the same file.
quietly sndfile-configure.log cmake -S "$sndfile_source" -B "$work/build-sndfile" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw32.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DBUILD_SHARED_LIBS=ON -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
  -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF \
  -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc -static -Wl,--no-insert-timestamp"
quietly sndfile-build.log cmake --build "$work/build-sndfile" -j "$(nproc)"
quietly sndfile-install.log cmake --install "$work/build-sndfile"
{
  echo "libsndfile.dll is libsndfile $sndfile_version, built unchanged from Debian's source"
  echo "package (apt-get source libsndfile=$sndfile_version) with ENABLE_EXTERNAL_LIBS=OFF."
  echo
  cat "$sndfile_source/COPYING"
} >"$stage/licenses/libsndfile.txt"

echo "kissfft $kissfft_version, libsndfile $sndfile_version, i686-w64-mingw32 gcc $gcc_version" \
  >"$stage/complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "win32_libraries: $prefix" >&2
