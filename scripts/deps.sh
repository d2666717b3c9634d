# Sourced by the project's commands: makes sure the Debian packages that the build needs are
# there. As root it installs what is missing; otherwise it prints the apt-get line and stops.

# Building and running torvik against a plim.
torvik_run_packages=(g++ cmake ninja-build nlohmann-json3-dev)
# Building and running its test suite and benchmarks as well (util-linux: setpriv and prlimit
# start children under limits).
torvik_packages=("${torvik_run_packages[@]}" python3 libgtest-dev libgmock-dev libbenchmark-dev
                 util-linux)

# torvik_ensure_packages [EXTRA_PACKAGE...]: for the test suite and benchmarks
torvik_ensure_packages() {
    torvik_ensure "${torvik_packages[@]}" "$@"
}

# torvik_ensure_run_packages: for building and running torvik only
torvik_ensure_run_packages() {
    torvik_ensure "${torvik_run_packages[@]}"
}

# torvik_ensure PACKAGE...
torvik_ensure() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
    else
        echo "missing Debian packages; run:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
