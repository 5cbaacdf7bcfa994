# shellcheck shell=bash
# winget manifests for the release's Windows Installer packages, for
# scripts/release, which sources this after scripts/lib/repositories.sh (for
# $release_base_url) and defines fail, $work, $stage and project_version.
#
# Written as the community repository lays them out and accepts them today
# (manifest version 1.12.0): winget/manifests/f/FennelQuarry/DsnSetup/VERSION/
# holds the version, installer and default-locale manifests. The installer
# manifest has one entry per package in the stage (its architecture from the
# name's end), with the sum of the package as released (signed, when signed)
# and what the package itself writes to Apps & features: its name, publisher
# and codes, read from its Property table.

WINGET_IDENTIFIER=FennelQuarry.DsnSetup
WINGET_MANIFEST_VERSION=1.12.0
WINGET_LOCALE=en-US

# A value from a Windows Installer package's Property table.
msi_property() {
    msiinfo export "$1" Property 2>/dev/null | tr -d '\r' | awk -F '\t' -v name="$2" \
        '$1 == name { print $2; found = 1 } END { exit !found }'
}

winget_header() {
    echo "# yaml-language-server: \$schema=https://aka.ms/winget-manifest.$1.$WINGET_MANIFEST_VERSION.schema.json"
    echo
    echo "PackageIdentifier: $WINGET_IDENTIFIER"
    echo "PackageVersion: \"$2\""
}

winget_installer_entry() {
    local package=$1 name architecture sum product upgrade display publisher
    name=$(basename "$package")
    architecture=${name%.msi}
    architecture=${architecture##*-}
    case $architecture in
    x64 | arm64 | x86) ;;
    *) fail "winget: no architecture in the name $name" ;;
    esac
    sum=$(sha256sum <"$package" | cut -c1-64) || fail "could not sum $name"
    product=$(msi_property "$package" ProductCode) &&
        upgrade=$(msi_property "$package" UpgradeCode) &&
        display=$(msi_property "$package" ProductName) &&
        publisher=$(msi_property "$package" Manufacturer) ||
        fail "winget: msiinfo cannot read the name, publisher and codes of $name"
    cat <<ENTRY
  - Architecture: $architecture
    InstallerUrl: ${release_base_url}$name
    InstallerSha256: ${sum^^}
    ProductCode: "$product"
    AppsAndFeaturesEntries:
      - DisplayName: "$display"
        Publisher: "$publisher"
        DisplayVersion: "$version"
        ProductCode: "$product"
        UpgradeCode: "$upgrade"
ENTRY
}

release_winget_manifests() {
    local packages=("$stage"/*.msi) version folder package
    [ -n "$release_base_url" ] && [ -e "${packages[0]}" ] || return 0
    version=$(project_version)
    folder="$stage/winget/manifests/f/${WINGET_IDENTIFIER//.//}/$version"
    mkdir -p "$folder"
    {
        winget_header version "$version"
        echo "DefaultLocale: $WINGET_LOCALE"
        echo "ManifestType: version"
        echo "ManifestVersion: $WINGET_MANIFEST_VERSION"
    } >"$folder/$WINGET_IDENTIFIER.yaml"
    {
        winget_header installer "$version"
        echo "InstallerType: msi"
        echo "Scope: machine"
        echo "InstallModes:"
        echo "  - interactive"
        echo "  - silent"
        echo "  - silentWithProgress"
        echo "InstallerSwitches:"
        echo "  Silent: /quiet /norestart"
        echo "  SilentWithProgress: /passive /norestart"
        echo "UpgradeBehavior: install"
        echo "MinimumOSVersion: 10.0.0.0"
        echo "Installers:"
        for package in "${packages[@]}"; do
            winget_installer_entry "$package"
        done
        echo "ManifestType: installer"
        echo "ManifestVersion: $WINGET_MANIFEST_VERSION"
    } >"$folder/$WINGET_IDENTIFIER.installer.yaml"
    {
        winget_header defaultLocale "$version"
        echo "PackageLocale: $WINGET_LOCALE"
        echo "Publisher: FennelQuarry"
        echo "PackageName: FennelQuarry DSN Setup"
        echo "License: Proprietary"
        echo "Copyright: Copyright 2026 FennelQuarry"
        echo "ShortDescription: Opens the FennelQuarry Salesforce ODBC driver's data-source setup."
        echo "Moniker: fennelquarry-dsn-setup"
        echo "Tags:"
        echo "  - odbc"
        echo "  - dsn"
        echo "ManifestType: defaultLocale"
        echo "ManifestVersion: $WINGET_MANIFEST_VERSION"
    } >"$folder/$WINGET_IDENTIFIER.locale.$WINGET_LOCALE.yaml"
}
