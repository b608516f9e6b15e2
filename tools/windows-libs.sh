# Sourced by tools/windows.sh: the static Windows libraries the programs and tests link, built
# from Debian's source packages into $cache_root/<key>. The key hashes this file and the
# compiler's version, so a changed recipe or toolchain builds a fresh prefix next to the old one.
# Each library leaves a stamp in the prefix; a stamped library is not built again.

# Debian source packages of the libraries the programs and the tests link, built statically: the
# server's, then the client's audio stack.
sources=(libsodium openssl qrencode googletest nlohmann-json3 opus libsndfile portaudio19)

# apt-get source needs deb-src lines; they reuse the mirrors the machine already uses.
enable_sources() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local from=/etc/apt/sources.list.d/debian.sources
  if [[ -f $from ]]; then
    sed 's/^Types: deb$/Types: deb-src/' "$from" >/etc/apt/sources.list.d/mirantel-deb-src.sources
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/mirantel-deb-src.list
  fi
  apt-get update
}

toolchain_version() {
  "$host-g++-posix" --version | head -n1
  dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev
}

cache_key() {
  { cat "${BASH_SOURCE[0]}"; toolchain_version; } | sha256sum | cut -c1-16
}

# Unpacks Debian's source of package $1 into $src_dir/$1 (once). The newest version first; a
# mirror that lacks it (a security update not mirrored yet) falls back to an older one, and one
# that lacks Debian's patches falls back to the upstream tarball alone.
fetch() {
  local pkg=$1 dir=$src_dir/$1
  if [[ ! -d $dir ]]; then
    local tmp=$src_dir/.fetch-$pkg v unpacked=
    for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -rV); do
      rm -rf "$tmp" && mkdir -p "$tmp"
      (cd "$tmp" && apt-get source -q "$pkg=$v" >/dev/null 2>&1) || true
      unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
      if [[ -z $unpacked ]]; then
        local orig
        orig=$(find "$tmp" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n1)
        [[ -n $orig ]] && (cd "$tmp" && tar xf "$orig")
        unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
      fi
      [[ -n $unpacked ]] && break
    done
    if [[ -z $unpacked ]]; then
      echo "windows.sh: cannot fetch the source of $pkg" >&2
      return 1
    fi
    mv "$unpacked" "$dir"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

cmake_dep() {
  local dir=$1; shift
  rm -rf "$dir/build-mingw"
  nice -n 10 cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/tools/mingw-w64.cmake" -DMIRANTEL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  nice -n 10 cmake --build "$dir/build-mingw" -j"$jobs" >/dev/null
  cmake --install "$dir/build-mingw" >/dev/null
}

build_libsodium() {
  local dir; dir=$(fetch libsodium)
  (cd "$dir" && autoreconf -fi >/dev/null 2>&1 &&
    nice -n 10 ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
      CC=$host-gcc-posix CFLAGS=-O2 &&
    nice -n 10 make -s -j"$jobs" >/dev/null && make -s install >/dev/null)
}

# The programs use TLS 1.3 with ECDHE (the tests' clients ffdhe too), ECDSA certificates, SHA-2,
# AES-GCM, ChaCha20-Poly1305 and BLAKE2: the protocols, ciphers and formats nothing here uses are
# left out: a quarter fewer files to compile.
openssl_unused=(
  no-engine no-comp no-ssl3 no-dtls no-srp no-srtp no-psk no-ct no-ocsp no-cms no-ts no-cmp
  no-gost no-idea no-camellia no-seed no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-rc2 no-rc4 no-md4
  no-mdc2 no-rmd160 no-bf no-cast no-des no-siphash no-scrypt no-ocb no-ec2m no-dsa no-async
  no-ui-console no-legacy
)

build_openssl() {
  local dir; dir=$(fetch openssl)
  (cd "$dir" && nice -n 10 ./Configure mingw64 no-shared no-tests no-module "${openssl_unused[@]}" \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      CC=gcc-posix CXX=g++-posix >/dev/null &&
    nice -n 10 make -s -j"$jobs" build_libs >/dev/null && make -s install_dev >/dev/null)
}

build_qrencode() {
  cmake_dep "$(fetch qrencode)" -DWITH_TOOLS=NO -DWITHOUT_PNG=ON -DWITH_TESTS=NO
}

# Autotools: the CMake files of Debian's opus release are incomplete. Its hardened build calls the
# checked copies (__memcpy_chk), which mingw-w64 keeps in libssp: the static library names it.
build_opus() {
  local dir; dir=$(fetch opus)
  (cd "$dir" && nice -n 10 ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --disable-doc --disable-extra-programs CC=$host-gcc-posix CFLAGS=-O2 &&
    nice -n 10 make -s -j"$jobs" >/dev/null && make -s install >/dev/null)
  sed -i 's/^Libs: .*$/& -lssp/' "$prefix/lib/pkgconfig/opus.pc"
}

# WAV and raw PCM are all the client reads and writes: no external codec libraries.
build_libsndfile() {
  cmake_dep "$(fetch libsndfile)" -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DINSTALL_MANPAGES=OFF -DENABLE_CPACK=OFF
}

# Windows' own MME audio interface only: the WASAPI code of this PortAudio release does not build
# against the mingw-w64 headers, and MME reaches every device Windows has.
build_portaudio19() {
  local dir; dir=$(fetch portaudio19)
  (cd "$dir" && nice -n 10 ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --with-winapi=wmme CC=$host-gcc-posix CFLAGS=-O2 &&
    nice -n 10 make -s -j"$jobs" >/dev/null && make -s install >/dev/null)
}

build_googletest() {
  cmake_dep "$(fetch googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_nlohmann-json3() {
  cmake_dep "$(fetch nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

# pkg-config files name every path through their prefix variable, which the Windows build
# sets to where the prefix is now (tools/mingw-w64.cmake), so a prefix still works when its
# folder is renamed.
relocatable_pc_files() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc "$prefix"/share/pkgconfig/*.pc; do
    [[ -f $pc ]] || continue
    sed -i -E "/^prefix=/! s#$prefix#\${prefix}#g" "$pc"
  done
}

build_libraries() {
  enable_sources
  local key; key=$(cache_key)
  prefix=$cache_root/$key
  src_dir=$cache_root/src
  mkdir -p "$prefix" "$src_dir"
  for s in "${sources[@]}"; do
    if [[ ! -f $prefix/.built-$s ]]; then
      echo "windows.sh: building $s for $host" >&2
      local started=$SECONDS
      "build_$s"
      relocatable_pc_files
      touch "$prefix/.built-$s"
      echo "windows.sh: $s built in $((SECONDS - started)) s" >&2
    fi
  done
}

