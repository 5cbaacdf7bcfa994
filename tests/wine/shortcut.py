"""Where a Windows shortcut (.lnk) points, read from its bytes (the Shell Link
format, [MS-SHLLINK]): lnkinfo's text changes between its versions (20240423
doubles every backslash), the file does not."""

import struct

HAS_TARGET_ID_LIST = 0x01
HAS_LINK_INFO = 0x02
HAS_NAME = 0x04
HAS_RELATIVE_PATH = 0x08
HAS_WORKING_DIR = 0x10
IS_UNICODE = 0x80
# LinkInfoFlags: a volume and a local base path are present.
VOLUME_ID_AND_LOCAL_BASE_PATH = 0x01
HEADER_SIZE = 0x4C


def _string(data, offset, wide):
    """The NUL-terminated string at offset: UTF-16 or Windows-1252."""
    if wide:
        end = offset
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    return data[offset:data.index(b"\0", offset)].decode("cp1252")


def target(path):
    """(local path, working directory) of the shortcut at path; None for one
    that it does not have."""
    with open(path, "rb") as file:
        data = file.read()
    if struct.unpack_from("<I", data)[0] != HEADER_SIZE:
        raise ValueError(f"{path} is not a shortcut")
    flags = struct.unpack_from("<I", data, 20)[0]
    offset = HEADER_SIZE
    if flags & HAS_TARGET_ID_LIST:
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    local = None
    if flags & HAS_LINK_INFO:
        size, header, info_flags, _, base, _, suffix = struct.unpack_from("<7I", data, offset)
        info = data[offset:offset + size]
        if info_flags & VOLUME_ID_AND_LOCAL_BASE_PATH:
            if header >= 0x24:
                # The Unicode forms, where the header has room for them.
                base, suffix = struct.unpack_from("<2I", info, 28)
                local = _string(info, base, True) + _string(info, suffix, True)
            else:
                local = _string(info, base, False) + _string(info, suffix, False)
        offset += size
    # StringData: counted strings in this order, each there if its flag is.
    wide = bool(flags & IS_UNICODE)
    working = None
    for flag in (HAS_NAME, HAS_RELATIVE_PATH, HAS_WORKING_DIR):
        if flags & flag:
            count = struct.unpack_from("<H", data, offset)[0]
            length = count * (2 if wide else 1)
            text = data[offset + 2:offset + 2 + length]
            offset += 2 + length
            if flag == HAS_WORKING_DIR:
                # Wine counts the terminating NUL in, which the format does not.
                working = text.decode("utf-16-le" if wide else "cp1252").rstrip("\0")
    return local, working
