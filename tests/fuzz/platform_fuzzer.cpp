// The Linux platform's handling of what reaches it from outside: paths from
// the loader, bytes that may be any, converted to UTF-16 and put into the
// caller's buffer; and the installer's UTF-16 text converted to UTF-8 for the
// notice. Aborts when a result breaks the rules below; a read or write out of
// bounds is AddressSanitizer's to catch.
//
// Input layout:
//   0..1  the size of the path buffer in units (little-endian), taken modulo
//         the path's length + 3, so that no room, a cut path, a path that just
//         fits and room to spare are all as easy to reach
//   2..   bytes, converted as UTF-8 to the path; read as little-endian UTF-16
//         units up to the first zero, the installer's text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "module-path-posix.h"
#include "text-posix.h"

namespace {

constexpr std::size_t HeaderSize = 2;
// What the buffer holds where nothing was written.
constexpr WCHAR Untouched = 0xA5A5;

[[noreturn]] void Fail(const char* rule, const std::string& bytes) {
    std::fprintf(stderr, "\nBroken rule: %s\nBytes (%zu):", rule, bytes.size());
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        std::fprintf(stderr, " %02X", static_cast<unsigned char>(bytes[i]));
    }
    std::fprintf(stderr, "%s\n", bytes.size() > 64 ? " ..." : "");
    std::abort();
}

void Check(bool holds, const char* rule, const std::string& bytes) {
    if (!holds) {
        Fail(rule, bytes);
    }
}

// The well-formed UTF-8 sequences as the Unicode Standard lists them (its
// table 3-7): the lead bytes of each form, its length, and the range of the
// byte after the lead; any further byte is 80..BF.
struct Form {
    unsigned char leadFirst, leadLast;
    std::size_t length;
    unsigned char secondFirst, secondLast;
};
constexpr Form Forms[] = {
    {0x00, 0x7F, 1, 0, 0},        // ASCII
    {0xC2, 0xDF, 2, 0x80, 0xBF},  // U+0080..U+07FF
    {0xE0, 0xE0, 3, 0xA0, 0xBF},  // U+0800..U+0FFF
    {0xE1, 0xEC, 3, 0x80, 0xBF},  // U+1000..U+CFFF
    {0xED, 0xED, 3, 0x80, 0x9F},  // U+D000..U+D7FF, short of the surrogates
    {0xEE, 0xEF, 3, 0x80, 0xBF},  // U+E000..U+FFFF
    {0xF0, 0xF0, 4, 0x90, 0xBF},  // U+10000..U+3FFFF
    {0xF1, 0xF3, 4, 0x80, 0xBF},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 4, 0x80, 0x8F},  // U+100000..U+10FFFF
};
// What a lead byte of each length holds besides its bits of the value.
constexpr unsigned char LeadBase[] = {0, 0x00, 0xC0, 0xE0, 0xF0};

// The length of the well-formed sequence at bytes[at], or 0 if there is none.
std::size_t WellFormedLength(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    for (const Form& form : Forms) {
        if (byte(0) < form.leadFirst || byte(0) > form.leadLast) {
            continue;
        }
        if (at + form.length > bytes.size()) {
            return 0;
        }
        if (form.length > 1 && (byte(1) < form.secondFirst || byte(1) > form.secondLast)) {
            return 0;
        }
        for (std::size_t i = 2; i < form.length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) {
                return 0;
            }
        }
        return form.length;
    }
    return 0;
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(0xD800 + (c - 0x10000) / 0x400));
        out.push_back(static_cast<char16_t>(0xDC00 + (c - 0x10000) % 0x400));
    }
}

struct Decoded {
    std::u16string text;
    bool wellFormed;
};

// A decoder of the tests' own, by the table: each well-formed sequence gives
// its character, each byte that starts none gives U+FFFD, and decoding goes on
// with the next byte.
Decoded Decode(const std::string& bytes) {
    Decoded decoded{u"", true};
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = WellFormedLength(bytes, at);
        if (length == 0) {
            decoded.text.push_back(u'\uFFFD');
            decoded.wellFormed = false;
            ++at;
            continue;
        }
        char32_t c = static_cast<unsigned char>(bytes[at]) - LeadBase[length];
        for (std::size_t i = 1; i < length; ++i) {
            c = c * 64 + (static_cast<unsigned char>(bytes[at + i]) - 0x80);
        }
        AppendUtf16(decoded.text, c);
        at += length;
    }
    return decoded;
}

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The units with each surrogate that is not half of a pair made U+FFFD.
std::u16string LoneSurrogatesReplaced(const std::u16string& units) {
    std::u16string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (IsHigh(units[i]) && i + 1 < units.size() && IsLow(units[i + 1])) {
            out += units.substr(i++, 2);
        } else if (IsHigh(units[i]) || IsLow(units[i])) {
            out.push_back(u'\uFFFD');
        } else {
            out.push_back(units[i]);
        }
    }
    return out;
}

void CheckUtf16FromUtf8(const std::string& bytes, const std::u16string& text) {
    Decoded expected = Decode(bytes);
    Check(text == expected.text,
          "each well-formed UTF-8 sequence gives its character and each other byte one U+FFFD, "
          "and the conversion goes on after it",
          bytes);
    Check(LoneSurrogatesReplaced(text) == text, "the UTF-16 has no unpaired surrogate", bytes);
    if (expected.wellFormed) {
        // Wide text ends at its first zero.
        Check(Utf8FromUtf16(text.c_str()) == bytes.substr(0, bytes.find('\0')),
              "well-formed UTF-8 converts back to the same bytes", bytes);
    }
}

void CheckUtf8FromUtf16(const std::string& bytes) {
    std::u16string units;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                              static_cast<unsigned char>(bytes[at + 1]) << 8);
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    Decoded back = Decode(Utf8FromUtf16(units.c_str()));
    Check(back.wellFormed, "any UTF-16 converts to well-formed UTF-8", bytes);
    Check(back.text == LoneSurrogatesReplaced(units),
          "UTF-16 converts to UTF-8 that holds the same characters, each unpaired surrogate "
          "made U+FFFD",
          bytes);
}

void CheckCopyModulePath(const std::u16string& path, DWORD size, const std::string& bytes) {
    // Exactly size units on the heap: AddressSanitizer sees a write past them.
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[size]);
    std::fill(buffer.get(), buffer.get() + size, Untouched);
    DWORD result = CopyModulePath(path, buffer.get(), size);
    if (size == 0) {
        Check(result == 0, "with no room, the result is 0", bytes);
        return;
    }
    bool fits = path.size() < size;
    std::size_t kept = fits ? path.size() : size - 1;
    Check(std::equal(buffer.get(), buffer.get() + kept, path.begin()),
          "the buffer starts with the path, cut to size - 1 units", bytes);
    Check(buffer[kept] == 0, "the path is terminated", bytes);
    Check(std::all_of(buffer.get() + kept + 1, buffer.get() + size,
                      [](WCHAR unit) { return unit == Untouched; }),
          "nothing is written after the terminator", bytes);
    Check(result == (fits ? path.size() : size),
          "the result is the path's length, or the buffer's size when the path was cut", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t header = std::min(size, HeaderSize);
    std::string bytes(reinterpret_cast<const char*>(data) + header, size - header);
    std::uint32_t sizeField = (size > 0 ? data[0] : 0) | (size > 1 ? data[1] << 8 : 0);

    std::u16string path = Utf16FromUtf8(bytes);
    CheckUtf16FromUtf8(bytes, path);
    CheckUtf8FromUtf16(bytes);
    CheckCopyModulePath(path, static_cast<DWORD>(sizeField % (path.size() + 3)), bytes);
    return 0;
}
