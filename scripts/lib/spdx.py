"""The release's bill of materials, SPDX 2.3 JSON, for scripts/lib/sbom.sh:

    spdx.py STAGE BUILDINFO COPYRIGHT OUTPUT

Every file in STAGE but BUILDINFO (OUTPUT goes elsewhere) with its sums; each program
with what it was built from (the sources at the commit), what built it (the
compiler), what is linked into it (the C runtimes), and what it needs or
opens at run time, with the versions of the toolchain's packages as BUILDINFO
records them; our own sources and programs with the licence that COPYRIGHT
(packaging/copyright, machine-readable) states. Windows programs are the stage's .exe files; the Linux program
is read from each Debian and RPM package, so programs of other architectures
are carried as they are added. Nothing here depends on the time or the
machine: the same stage and BUILDINFO give the same bytes."""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import uuid

NAME = "FennelQuarry DSN Setup"
PACKAGE = "fennelquarry-dsn-setup"
LINUX_PROGRAM = f"usr/bin/{PACKAGE}"
SUPPLIER = "Organization: FennelQuarry"
# Shared with the Windows Installer's codes: the namespace of name-based UUIDs.
NAMESPACE = uuid.UUID("FC6CB63A-477F-47A2-8AA9-ABD746EC7554")


def read_buildinfo(path):
    """Its fields by name, and its packages by name with their versions."""
    fields, packages = {}, {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            if match := re.fullmatch(r"([A-Za-z0-9-]+):(?: (.*))?\n", line):
                fields[match.group(1)] = match.group(2) or ""
            elif match := re.fullmatch(r" (\S+) \(= ([^)]+)\),?\n", line):
                packages[match.group(1)] = match.group(2)
    return fields, packages


def source_packages(field):
    """A field listing source packages, "NAME (= VERSION), ...", by name."""
    listed = re.findall(r"\s*([^\s,(]+) \(= ([^)]+)\)(?:,|$)", field)
    if not listed or ", ".join(f"{n} (= {v})" for n, v in listed) != field.strip():
        raise SystemExit(f"spdx: BUILDINFO lists sources as {field!r}, not NAME (= VERSION), ...")
    return dict(listed)


def read_copyright(path):
    """The licence of the files that "Files: *" names in a machine-readable
    copyright file: (SPDX licence expression, its extracted licensing info or
    None, copyright text). A licence whose text the file carries is not one
    of SPDX's list, and goes in as a LicenseRef with that text."""
    with open(path, encoding="utf-8") as file:
        paragraphs = [p for p in re.split(r"\n\s*\n", file.read()) if p.strip()]
    for paragraph in paragraphs:
        fields, last = {}, None
        for line in paragraph.splitlines():
            if line.startswith((" ", "\t")) and last:
                fields[last].append(line.strip())
            elif match := re.fullmatch(r"([A-Za-z-]+):\s*(.*)", line):
                last = match.group(1).lower()
                fields[last] = [match.group(2)]
        if fields.get("files", [""])[0].split() == ["*"] and "license" in fields:
            short, *text = fields["license"]
            holders = " ".join(fields.get("copyright", ["NOASSERTION"]))
            copyright_text = "NOASSERTION" if holders == "NOASSERTION" else "Copyright " + holders
            if not text:
                return short, None, copyright_text
            identifier = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", short).strip("-")
            body = "\n".join("" if line == "." else line for line in text)
            return identifier, {"licenseId": identifier, "name": short,
                                "extractedText": body}, copyright_text
    raise SystemExit(f"spdx: {path} states no licence for Files: *")


def sums(content):
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(content).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(content).hexdigest()}]


def spdx_id(kind, name):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-")


def linux_program(path):
    """The Linux program's bytes, from a Debian or an RPM package."""
    if path.endswith(".deb"):
        archive = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True,
                                 check=True).stdout
    else:
        with open(path, "rb") as package:
            archive = subprocess.run(["rpm2archive", "-"], stdin=package, capture_output=True,
                                     check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        for member in tar.getmembers():
            if member.name.lstrip("./") == LINUX_PROGRAM:
                return tar.extractfile(member).read()
    raise SystemExit(f"spdx: {os.path.basename(path)} holds no {LINUX_PROGRAM}")


def package_of(packages, pattern):
    """The first BUILDINFO package whose name matches pattern: (name, version)."""
    for name in sorted(packages):
        if re.fullmatch(pattern, name):
            return name, packages[name]
    return None, None


class Document:
    def __init__(self):
        self.packages, self.files, self.relationships = [], [], []
        self.seen = set()

    def package(self, ident, name, version=None, comment=None, **extra):
        if ident in self.seen:
            return ident
        self.seen.add(ident)
        entry = {"SPDXID": ident, "name": name, "downloadLocation": "NOASSERTION",
                 "filesAnalyzed": False, "supplier": extra.pop("supplier", "NOASSERTION")}
        if version:
            entry["versionInfo"] = version
        if comment:
            entry["comment"] = comment
        entry.update(extra)
        self.packages.append(entry)
        return ident

    def relate(self, first, kind, second):
        self.relationships.append({"spdxElementId": first, "relationshipType": kind,
                                   "relatedSpdxElement": second})

    def tool(self, packages, pattern, purpose):
        """A package of the toolchain, as BUILDINFO names it."""
        name, version = package_of(packages, pattern)
        if name is None:
            raise SystemExit(f"spdx: BUILDINFO names no package like {pattern}")
        return self.package(spdx_id("Package", name), name, version,
                            f"{purpose}; the Debian package, as BUILDINFO records it")


def main(stage, buildinfo, copyright_file, output):
    fields, packages = read_buildinfo(buildinfo)
    version = fields["Version"]
    commit = fields["Commit"]
    licence, licence_text, copyright_text = read_copyright(copyright_file)
    # Ours: the sources, and each program built from them.
    ours = {"supplier": SUPPLIER, "licenseConcluded": licence, "licenseDeclared": licence,
            "copyrightText": copyright_text}
    document = Document()

    source = document.package(
        "SPDXRef-Package-source", NAME, version,
        "the project's sources; the release names the commit it was built from",
        sourceInfo=f"built from the commit {commit}", **ours)

    names = sorted(os.path.relpath(os.path.join(top, name), stage)
                   for top, _, files in os.walk(stage) for name in files)
    names = [name for name in names if name != "BUILDINFO"]
    contents = {}
    for name in names:
        with open(os.path.join(stage, name), "rb") as file:
            contents[name] = file.read()
        document.files.append({"SPDXID": spdx_id("File", name), "fileName": "./" + name,
                               "checksums": sums(contents[name])})

    # The Windows programs, by the architecture their name ends in
    # (FennelQuarryDsnSetup.exe is x64, -x86.exe is 32-bit): mingw-w64's C runtime and the
    # compiler's runtime are linked in (-static); the ODBC installer and the
    # system's DLLs are Windows' own.
    windows = [name for name in names if name.endswith(".exe") and "/" not in name]
    if windows:
        odbc = document.package("SPDXRef-Package-odbccp32", "ODBC installer (odbccp32.dll)",
                                comment="Windows' own, opened at run time")
        system = document.package("SPDXRef-Package-windows-dlls", "Windows (kernel32, user32)",
                                  comment="Windows' own, linked at run time")
    for name in windows:
        program = document.package(spdx_id("Package", name), name, version,
                                   packageFileName=name, checksums=sums(contents[name]),
                                   primaryPackagePurpose="APPLICATION", **ours)
        if name.endswith("-arm64.exe"):
            # Debian's clang, with a mingw-w64 runtime and LLVM's runtimes
            # built from Debian's sources (BUILDINFO names them).
            compiler = document.tool(packages, r"clang-[0-9]+", "compiler")
            if "Windows-ARM64-Toolchain-Sources" not in fields:
                raise SystemExit("spdx: BUILDINFO names no Windows-ARM64-Toolchain-Sources")
            toolchain = source_packages(fields["Windows-ARM64-Toolchain-Sources"])
            _, mingw = package_of(toolchain, r"mingw-w64")
            _, llvm = package_of(toolchain, r"llvm-toolchain-[0-9.]+")
            if not mingw or not llvm:
                raise SystemExit("spdx: BUILDINFO's Windows-ARM64-Toolchain-Sources names no "
                                 "mingw-w64 or no llvm-toolchain source")
            crt = document.package(
                "SPDXRef-Package-mingw-w64-arm64", "mingw-w64 C runtime for ARM64",
                mingw, "linked in; built from Debian's mingw-w64 source, as BUILDINFO records it")
            runtime = document.package(
                "SPDXRef-Package-llvm-arm64-runtime",
                "LLVM runtimes for ARM64 (compiler-rt builtins, libunwind, libc++abi, libc++)",
                llvm, "linked in; built from Debian's LLVM source, as BUILDINFO records it")
        else:
            # Debian's mingw-w64, the i686 one for the x86 program.
            x86 = name.endswith("-x86.exe")
            target = "i686" if x86 else "x86-64"
            compiler_package = rf"g\+\+-mingw-w64-{target}-win32"
            compiler = document.tool(packages, compiler_package, "compiler")
            crt = document.tool(packages, rf"mingw-w64-{target}-dev",
                                "the mingw-w64 C runtime, linked in")
            _, gcc_version = package_of(packages, compiler_package)
            runtime = document.package(
                "SPDXRef-Package-mingw-gcc-runtime" + ("-i686" if x86 else ""),
                "GCC runtime (libgcc, libstdc++) for mingw-w64" + (" i686" if x86 else ""),
                gcc_version, "linked in; built from the same GCC as the compiler")
        document.relate(program, "GENERATED_FROM", source)
        document.relate(compiler, "BUILD_TOOL_OF", program)
        document.relate(program, "STATIC_LINK", crt)
        document.relate(program, "STATIC_LINK", runtime)
        document.relate(program, "DYNAMIC_LINK", system)
        document.relate(odbc, "RUNTIME_DEPENDENCY_OF", program)
    # Each package holds the program of its architecture.
    program_of = {"x64": "FennelQuarryDsnSetup.exe", "arm64": "FennelQuarryDsnSetup-arm64.exe",
                  "x86": "FennelQuarryDsnSetup-x86.exe"}
    for name in names:
        if name.endswith(".msi") and "/" not in name:
            program = program_of.get(name[:-len(".msi")].rsplit("-", 1)[-1])
            if program in windows:
                document.relate(spdx_id("File", name), "CONTAINS", spdx_id("Package", program))

    # The Linux program, once for each distinct build of it in the packages:
    # libstdc++ and libgcc linked in (-static-libstdc++ -static-libgcc), the
    # C library linked at run time, unixODBC's installer and GTK opened. The
    # arm64 one is built with the userland's cross compiler.
    linux = [name for name in names
             if "/" not in name and (name.endswith(".deb") or name.endswith(".rpm"))]
    # The C library each program was linked against, as BUILDINFO names the
    # package that held it (the arm64 program's is Debian's cross build); at
    # run time the system's.
    libc_of = {False: r"libc6-dev:\w+", True: r"libc6-dev-arm64-cross:\w+"}
    if linux:
        odbc = document.package("SPDXRef-Package-libodbcinst", "unixODBC installer library",
                                comment="libodbcinst.so.2, the system's, opened at run time")
        gtk = document.package("SPDXRef-Package-gtk3", "GTK 3",
                               comment="libgtk-3.so.0, the system's, opened at run time when there"
                               " is one (recommended, not required)")
    for name in linux:
        arm64 = name.endswith("_arm64.deb") or name.endswith(".aarch64.rpm")
        pattern = r"g\+\+-[0-9]+-aarch64-linux-gnu:\w+" if arm64 else r"g\+\+-[0-9]+:\w+"
        compiler = document.tool(packages, pattern, "compiler")
        _, gcc_version = package_of(packages, pattern)
        libc = document.tool(packages, libc_of[arm64],
                             "the C library it was linked against; at run time the system's")
        runtime = document.package(
            "SPDXRef-Package-linux-gcc-runtime" + ("-arm64" if arm64 else ""),
            "GCC runtime (libstdc++, libgcc)" + (" for arm64" if arm64 else ""), gcc_version,
            "linked in; built from the same GCC as the compiler")
        program_bytes = linux_program(os.path.join(stage, name))
        digest = hashlib.sha256(program_bytes).hexdigest()
        program = document.package(
            f"SPDXRef-Package-linux-program-{digest[:16]}", PACKAGE, version,
            packageFileName="/" + LINUX_PROGRAM, checksums=sums(program_bytes),
            primaryPackagePurpose="APPLICATION", comment="arm64" if arm64 else "amd64", **ours)
        if program not in {r["spdxElementId"] for r in document.relationships}:
            document.relate(program, "GENERATED_FROM", source)
            document.relate(compiler, "BUILD_TOOL_OF", program)
            document.relate(program, "STATIC_LINK", runtime)
            document.relate(program, "DYNAMIC_LINK", libc)
            document.relate(odbc, "RUNTIME_DEPENDENCY_OF", program)
            document.relate(gtk, "OPTIONAL_DEPENDENCY_OF", program)
        document.relate(spdx_id("File", name), "CONTAINS", program)

    for entry in document.files:
        document.relate("SPDXRef-DOCUMENT", "DESCRIBES", entry["SPDXID"])
    # Named by the commit and by what it lists, so that two different
    # releases never share a namespace and the same release always has the
    # same one.
    listing = "".join(f"{entry['checksums'][1]['checksumValue']}  {entry['fileName']}\n"
                      for entry in document.files)
    name = f"{PACKAGE}-{version}"
    revision = commit.split()[0] + ("-modified" if " " in commit else "")
    created = subprocess.run(["date", "-u", "-d", "@" + fields["Source-Date-Epoch"],
                              "+%Y-%m-%dT%H:%M:%SZ"], capture_output=True, text=True,
                             check=True).stdout.strip()
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace":
            f"https://spdx.org/spdxdocs/{name}-{revision}-{uuid.uuid5(NAMESPACE, listing)}",
        "creationInfo": {"created": created,
                         "creators": ["Organization: FennelQuarry", "Tool: scripts-release"],
                         "comment": "Made by scripts/release with the release; versions of the "
                         "toolchain as its BUILDINFO records them"},
        **({"hasExtractedLicensingInfos": [licence_text]} if licence_text else {}),
        "packages": document.packages,
        "files": document.files,
        "relationships": document.relationships,
    }
    with open(output, "w", encoding="utf-8") as file:
        json.dump(spdx, file, indent=2, sort_keys=False, ensure_ascii=False)
        file.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: spdx.py STAGE BUILDINFO COPYRIGHT OUTPUT")
    main(*sys.argv[1:])
