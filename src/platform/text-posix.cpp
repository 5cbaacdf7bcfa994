// glibc's iconv would do these, but it stops at the first byte that is not
// UTF-8 (or drops it, with //IGNORE) where a path must still show, so the
// conversion is our own.
#include "text-posix.h"

// Decodes one sequence per pass: the lead byte gives the number of bytes that follow and the top
// bits of the value, and each following byte adds six more. A zero byte is converted like other
// ASCII and does not end the text.
std::u16string Utf16FromUtf8(const std::string& in) {
    std::u16string out;
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char lead = static_cast<unsigned char>(in[i]);
        std::size_t extra = 0;
        char32_t c = lead;
        bool valid = true;
        if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
            c = lead & 0x07;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            extra = 1;
            c = lead & 0x1F;
        } else if (lead >= 0x80) {
            // Continuation bytes, 0xC0 and 0xC1, and 0xF5 upwards cannot start a sequence.
            valid = false;
        }
        // A sequence cut off by the end of the text is invalid; checking here keeps in[i + k]
        // inside it.
        valid = valid && i + extra < in.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(in[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if (valid && ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
                      (c >= 0xD800 && c <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            // Only the lead is skipped, so the next byte gets its own try: E2 82 41 gives U+FFFD,
            // U+FFFD, "A".
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return out;
}

std::string Utf8FromUtf16(LPCWSTR in) {
    std::string out;
    for (std::size_t i = 0; in[i] != 0; ++i) {
        char32_t c = in[i];
        // Reading in[i + 1] stays within the text, as in[i] is not the terminator; a high
        // surrogate at the very end sees the zero and becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}
