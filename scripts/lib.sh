# Shared set-up of scripts/run, scripts/test and scripts/bench: sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${VORBLIN_BUILD:-$ROOT/build}

# Installs the Debian packages of scripts/packages.txt that are missing; silent when none is.
# Installs what scripts/packages.txt and any further list given as an argument name.
ensure_packages() {
    local wanted missing=()
    wanted=$(cat "$ROOT/scripts/packages.txt" "$@" | grep -v -E '^\s*(#|$)')
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installiere fehlende Pakete: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

configure_and_build() {
    local dir=$1; shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    fi
    cmake --build "$dir"
}
