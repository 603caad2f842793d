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

# Installs the npm packages that the tests use (the accessibility audit engine), exactly as
# package-lock.json pins them, from the npm registry; quiet when they are in place already.
ensure_node_modules() {
    if ! command -v npm >/dev/null; then
        local sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq npm >/dev/null
    fi
    # npm writes this file on every install, so a lock file newer than it asks for a new one.
    local stamp=$ROOT/node_modules/.package-lock.json
    if [ ! -f "$stamp" ] || [ "$ROOT/package-lock.json" -nt "$stamp" ]; then
        (cd "$ROOT" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    fi
}

# Configures on every run, not only the first: the options given here must win over what an earlier
# configuration left in the cache (CI=true scripts/test on a build made without -Werror). CMake only
# regenerates when an option or a CMakeLists.txt changed, so this costs a fraction of a second.
configure_and_build() {
    local dir=$1; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}
