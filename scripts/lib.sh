# shellcheck shell=bash
#
# Shared by scripts/test, scripts/run and scripts/pbx-local. Source it from the repository root.

NIVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

nivo_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Packages of scripts/packages.txt that are not installed yet.
nivo_missing_packages() {
    local pkg
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$NIVO_ROOT/scripts/packages.txt" | grep -v '^$' |
        while read -r pkg; do
            if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
                echo "$pkg"
            fi
        done
}

# Installs what scripts/packages.txt lists and is missing; does nothing when all is there.
nivo_install_packages() {
    local missing
    mapfile -t missing < <(nivo_missing_packages)
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    # In a subshell so that its traps take the policy file away even on Ctrl-C.
    (
        policy=/usr/sbin/policy-rc.d
        made_policy=0
        # shellcheck disable=SC2317  # runs from the trap
        drop_policy() {
            if ((made_policy)); then
                nivo_as_root rm -f "$policy"
            fi
        }
        trap drop_policy EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        # kamailio's package would start a system-wide daemon on port 5060; the tests start
        # their own instances. A policy-rc.d answering 101 keeps every package's service down.
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' | nivo_as_root tee "$policy" >/dev/null
            made_policy=1
            nivo_as_root chmod 0755 "$policy"
        fi
        nivo_as_root env DEBIAN_FRONTEND=noninteractive apt-get update &&
            nivo_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y \
                --no-install-recommends "${missing[@]}"
    )
}

# The program carries its own patched SIP stack (deps/belle-sip, made when the build is
# configured); the machine's stays Debian's. Earlier builds of this project replaced Debian's
# belle-sip packages with patched ones ("+nivo"): those are put back to Debian's own, once.
nivo_restore_debian_sip_stack() {
    local debian_version=5.1.64+dfsg-2 pkg version
    local -a restore=()
    for pkg in libbellesip1 libbellesip-dev; do
        version=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)
        if [[ $version == *+nivo* ]]; then
            restore+=("$pkg=$debian_version")
        fi
    done
    if ((${#restore[@]} == 0)); then
        return 0
    fi
    echo "Putting Debian's own belle-sip $debian_version back in place of the patched one" \
        "an earlier build installed (the program now carries its own)"
    nivo_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades \
        --no-install-recommends "${restore[@]}" >/dev/null
}

# Configures and builds into build/ (or $NIVO_BUILD_DIR), warnings as errors: everything, or
# only $NIVO_BUILD_TARGET when set.
nivo_build() {
    local dir=${NIVO_BUILD_DIR:-build}
    cmake -S "$NIVO_ROOT" -B "$dir" -DNIVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # One build at a time on a shared machine; the lock is free everywhere else.
    if command -v flock >/dev/null 2>&1; then
        flock "${NIVO_BUILD_LOCK:-/tmp/nivo-build.lock}" cmake --build "$dir" -j2 ${NIVO_BUILD_TARGET:+--target "$NIVO_BUILD_TARGET"}
    else
        cmake --build "$dir" -j2 ${NIVO_BUILD_TARGET:+--target "$NIVO_BUILD_TARGET"}
    fi
}
