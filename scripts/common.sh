# Sourced by the other scripts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# build PRESET [TARGET...]
build() {
    local preset=$1
    shift
    "$root/scripts/install-packages"
    [ -f "$root/build/$preset/build.ninja" ] || cmake -S "$root" --preset "$preset" >/dev/null
    cmake --build "$root/build/$preset" ${1:+--target "$@"}
}

# The project's C and C++ files, also those that git does not know yet.
list_sources() {
    find include libs logging messaging workers security transports admin dll wine tests examples bench \
        -name '*.h' -o -name '*.c' -o -name '*.cpp' 2>/dev/null | sort || true
}
