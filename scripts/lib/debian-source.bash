# Fetching Debian source packages for the builds of third-party libraries
# (scripts/windows-deps, scripts/sqlite-amalgamation). Sourced, not run; the
# caller sets $src, the folder that keeps the unpacked sources.

# The machine's own Debian release (bookworm on Debian 12).
machine_codename() {
    # shellcheck disable=SC1091
    (. /etc/os-release && printf '%s\n' "${VERSION_CODENAME:-}")
}

# Downloads the newest source of a Debian package found in the given releases
# (suites or codenames of apt's deb-src entries), unpacks it into
# $src/<package>-<version>/ and prints that folder. apt checks every
# downloaded file against the signed archive index; dpkg-source then requires
# a valid signature on the source package against Debian's keyring. A source
# already unpacked is kept.
fetch_source() {
    local package=$1
    shift
    local release dsc version best_release="" best_version=""
    for release in "$@"; do
        dsc=$(apt-get source --print-uris -qq "$package/$release" 2>/dev/null |
            awk '$2 ~ /\.dsc$/ { print $2; exit }') || true
        [[ -n $dsc ]] || continue
        version=${dsc#"${package}_"}
        version=${version%.dsc}
        if [[ -z $best_version ]] || dpkg --compare-versions "$version" gt "$best_version"; then
            best_release=$release
            best_version=$version
        fi
    done
    if [[ -z $best_version ]]; then
        echo "$(basename "$0"): apt knows no source package $package in: $*" \
            "(no deb-src entry for it? scripts/debian-source-setup adds them)" >&2
        return 1
    fi
    local dir=${src:?}/$package-$best_version download=$src/download-$package
    if [[ ! -f $dir/.harbrook-unpacked ]]; then
        rm -rf "$dir" "$download"
        mkdir -p "$download"
        # apt downloads as its own user when it may write there.
        if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
            chown _apt "$download"
        fi
        # The index may have changed since the look-up: only the version
        # looked up is unpacked.
        if ! (cd "$download" &&
            apt-get source --download-only -qq "$package/$best_release" >&2 &&
            dpkg-source --require-valid-signature -x "./${package}_$best_version.dsc" "$dir" >&2); then
            echo "$(basename "$0"): fetching or verifying $package $best_version from" \
                "$best_release failed" >&2
            return 1
        fi
        rm -rf "$download"
        touch "$dir/.harbrook-unpacked"
    fi
    printf '%s\n' "$dir"
}
