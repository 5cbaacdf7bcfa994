# shellcheck shell=bash
# The release's bill of materials (SPDX 2.3 JSON), for scripts/release, which
# sources this and defines fail, $work, $stage and project_version; made by
# scripts/lib/spdx.py once everything else is in the stage and BUILDINFO is
# written, since it lists every file and takes the toolchain's versions from
# BUILDINFO, and the licence from packaging/copyright. SHA256SUMS then
# lists it with the rest.

release_sbom() {
    local name
    name="fennelquarry-dsn-setup-$(project_version).spdx.json"
    python3 scripts/lib/spdx.py "${stage?}" "$stage/BUILDINFO" packaging/copyright "$work/$name" 2>"${work?}/spdx.log" &&
        mv "$work/$name" "$stage/$name" ||
        fail "could not write the bill of materials: $(tail -n 1 "$work/spdx.log")"
}
