"""Writes a PE image's checksum into its optional header, as Microsoft's
linker does with /RELEASE and GNU ld does by itself; lld leaves it 0.
Signing tools set it, and taking the signature off again then gives the
image with the checksum back, not the one without: so the image has it from
the start.

    pe-checksum.py IMAGE
"""

import struct
import sys


def checksum(image, field):
    total = 0
    for offset in range(0, len(image), 2):
        if offset in (field, field + 2):
            continue
        total += int.from_bytes(image[offset:offset + 2].ljust(2, b"\0"), "little")
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def main(path):
    with open(path, "rb") as file:
        image = bytearray(file.read())
    # The optional header follows the signature and the file header; its
    # checksum is 64 bytes in, in both PE32 and PE32+.
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0":
        sys.exit(f"{path} is not a PE image")
    field = header + 4 + 20 + 64
    struct.pack_into("<I", image, field, checksum(image, field))
    with open(path, "wb") as file:
        file.write(image)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pe-checksum.py IMAGE")
    main(sys.argv[1])
