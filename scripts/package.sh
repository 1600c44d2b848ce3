#!/usr/bin/env bash
# Builds a release tree without tests into build-package/ and writes the
# Debian package there: quorvel-batch-download-tool_<version>_<arch>.deb.
# Compiled with the distribution's hardening flags, stripped; the package's
# dependencies are taken from the programs' shared libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package

build=build-package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
# Only what the package holds: no benchmarks, no screenshot program.
nice cmake --build "$build" -j2 --target quorvel_batch_download_tool quorvel_chip_sim qv_package_files
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/*.deb)
echo "package: $deb ($(stat -c %s "$deb") bytes)"
