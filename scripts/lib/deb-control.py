"""Makes a Debian package's control member independent of the filesystem it
was made on: python3 deb-control.py PACKAGE.deb rewrites PACKAGE.deb in place.

CPack takes Installed-Size from the sizes that the file system reports for
the staged files and folders (a folder is 4096 bytes on ext4, a few dozen on
tmpfs), and writes md5sums in the order that the folders list their files.
Here Installed-Size is computed from what the package installs (the entries
of its data member) by dpkg-gencontrol's rule (deb-substvars(5)): each
regular file and symbolic link rounded up to whole KiB, a hard link's file
once, and 1 KiB for anything else (a folder); and md5sums is sorted by name.
The other members are kept byte for byte."""

import gzip
import io
import lzma
import math
import re
import sys
import tarfile

AR_MAGIC = b"!<arch>\n"
AR_HEADER = 60


def read_ar(data):
    """[(header, name, bytes)] of an ar archive."""
    if not data.startswith(AR_MAGIC):
        raise ValueError("not an ar archive")
    members, offset = [], len(AR_MAGIC)
    while offset < len(data):
        header = data[offset:offset + AR_HEADER]
        if len(header) != AR_HEADER or header[58:60] != b"`\n":
            raise ValueError(f"a broken ar member header at {offset}")
        size = int(header[48:58].decode())
        start = offset + AR_HEADER
        members.append((header, header[:16].decode().rstrip(" /"), data[start:start + size]))
        offset = start + size + size % 2
    return members


def write_ar(members):
    out = [AR_MAGIC]
    for header, _, body in members:
        size = str(len(body)).encode()
        if len(size) > 10:
            raise ValueError("an ar member too large")
        out += [header[:48], size.ljust(10), header[58:60], body, b"\n" * (len(body) % 2)]
    return b"".join(out)


def installed_size(data_tar):
    """In KiB, by dpkg-gencontrol's rule."""
    total = 0
    with tarfile.open(fileobj=io.BytesIO(data_tar), mode="r:*") as members:
        for member in members:
            if member.islnk():
                continue
            if member.isreg():
                total += math.ceil(member.size / 1024)
            elif member.issym():
                total += math.ceil(len(member.linkname.encode()) / 1024)
            else:
                total += 1
    return total


def fixed_control(control_tar, compressor, size):
    """The control member's bytes with Installed-Size and md5sums mended,
    every other field of its entries as they were."""
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(control_tar), mode="r:*") as old, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as new:
        for member in old:
            body = old.extractfile(member).read() if member.isreg() else None
            name = re.sub(r"^\./", "", member.name)
            if name == "control":
                body, count = re.subn(rb"^Installed-Size: \d+$", b"Installed-Size: %d" % size,
                                      body, flags=re.M)
                if count != 1:
                    raise ValueError("the control file has no Installed-Size field")
            elif name == "md5sums":
                lines = body.splitlines(keepends=True)
                # "SUM  PATH": sorted by the path, as bytes.
                body = b"".join(sorted(lines, key=lambda line: line[34:]))
            if body is not None:
                member.size = len(body)
            new.addfile(member, io.BytesIO(body) if body is not None else None)
    return compressor(out.getvalue())


def gzip_bytes(data):
    """No name and no time in the header, as gzip -n writes it."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9, mtime=0, filename="") as file:
        file.write(data)
    return out.getvalue()


COMPRESSORS = {
    "control.tar": lambda data: data,
    "control.tar.gz": gzip_bytes,
    "control.tar.xz": lambda data: lzma.compress(data, format=lzma.FORMAT_XZ),
}


def main(path):
    with open(path, "rb") as file:
        members = read_ar(file.read())
    names = [name for _, name, _ in members]
    data = [body for _, name, body in members if name.startswith("data.tar")]
    control = [i for i, name in enumerate(names) if name in COMPRESSORS]
    if names[:1] != ["debian-binary"] or len(data) != 1 or len(control) != 1:
        raise ValueError(f"{path}: not a Debian package as CPack makes it: {names}")
    header, name, body = members[control[0]]
    members[control[0]] = (header, name,
                           fixed_control(body, COMPRESSORS[name], installed_size(data[0])))
    with open(path, "wb") as file:
        file.write(write_ar(members))


if __name__ == "__main__":
    main(sys.argv[1])
