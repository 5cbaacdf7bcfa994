// The Linux platform's text conversion. Paths come from the loader as bytes,
// whatever they hold: each byte that is not UTF-8 shows as U+FFFD, and the
// rest of the path still shows.
#include <gtest/gtest.h>

#include "text-posix.h"

namespace {

// One row of the UTF-8 to UTF-16 table: input bytes, the exact code units expected back, and the
// label a failure prints.
struct Utf8Case {
    const char* name;
    // Built from a plain literal, this stops at the first NUL, so the row that holds one passes
    // its length: std::string("a\0b", 3) keeps all three bytes.
    std::string in;
    // Counted in UTF-16 units, not characters: U+10000 is the two units 0xD800 0xDC00.
    std::u16string out;
};

TEST(TextTest, Utf16FromUtf8) {
    const Utf8Case cases[] = {
        {"empty", "", u""},
        {"ASCII", "/usr/lib/a b", u"/usr/lib/a b"},
        {"two, three and four bytes", "\xC3\xBC\xE6\xB5\x8B\xF0\x9F\x98\x80",
         u"\u00FC\u6D4B\U0001F600"},
        {"the highest character", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"a lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"bytes that never start a character", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong two bytes", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut short before a character",
         "\xE2\x82"
         "A",
         u"\uFFFD\uFFFDA"},
        {"cut short at the end", "a\xF0\x9F\x98", u"a\uFFFD\uFFFD\uFFFD"},
        {"a NUL byte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Each length's first and last character, and the surrogate range's
        // edges: a bound off by one shows at one of these and nowhere else.
        {"U+007F", "\x7F", u"\u007F"},
        {"U+0080", "\xC2\x80", u"\u0080"},
        {"U+07FF", "\xDF\xBF", u"\u07FF"},
        {"U+0800", "\xE0\xA0\x80", u"\u0800"},
        {"U+D7FF", "\xED\x9F\xBF", u"\uD7FF"},
        {"U+D800 encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"U+DBFF encoded", "\xED\xAF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"U+DC00 encoded", "\xED\xB0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"U+DFFF encoded", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"U+E000", "\xEE\x80\x80", u"\uE000"},
        {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF"},
        {"U+10000", "\xF0\x90\x80\x80", std::u16string{0xD800, 0xDC00}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        {"overlong U+007F", "\xC1\xBF", u"\uFFFD\uFFFD"},
        {"overlong U+07FF", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"two bytes cut to one", "\xC3", u"\uFFFD"},
        {"three bytes cut to two", "\xEF\xBF", u"\uFFFD\uFFFD"},
        {"four bytes cut to three", "\xF4\x8F\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"cut short before ASCII",
         "\xF0\x90"
         "z",
         u"\uFFFD\uFFFDz"},
        // A lead byte where a continuation byte belongs: the first becomes
        // U+FFFD alone and the second starts a character of its own.
        {"a two-byte lead before a two-byte character", "\xC3\xC3\xBC", u"\uFFFD\u00FC"},
        {"a three-byte lead before a two-byte character", "\xE6\xC3\xBC", u"\uFFFD\u00FC"},
        {"a three-byte lead and a continuation before a three-byte character",
         "\xE6\xB5\xE6\xB5\x8B", u"\uFFFD\uFFFD\u6D4B"},
        {"a four-byte lead before a four-byte character", "\xF0\xF0\x9F\x98\x80",
         u"\uFFFD\U0001F600"},
        {"a four-byte lead before a three-byte lead at the end", "\xF4\xE6", u"\uFFFD\uFFFD"},
        // Four-byte characters whose bits 17 to 20 are set, one at a time
        // and all together, each lead byte from F0 to F4.
        {"U+1FFFF", "\xF0\x9F\xBF\xBF", std::u16string{0xD83F, 0xDFFF}},
        {"U+20000", "\xF0\xA0\x80\x80", std::u16string{0xD840, 0xDC00}},
        {"U+40000", "\xF1\x80\x80\x80", std::u16string{0xD8C0, 0xDC00}},
        {"U+80000", "\xF2\x80\x80\x80", std::u16string{0xD9C0, 0xDC00}},
        {"U+E0001", "\xF3\xA0\x80\x81", std::u16string{0xDB40, 0xDC01}},
        {"U+FFFFF", "\xF3\xBF\xBF\xBF", std::u16string{0xDBBF, 0xDFFF}},
        {"U+100000", "\xF4\x80\x80\x80", std::u16string{0xDBC0, 0xDC00}},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(Utf16FromUtf8(c.in), c.out) << c.name;
    }
}

struct Utf16Case {
    const char* name;
    std::u16string in;
    std::string out;
};

TEST(TextTest, Utf8FromUtf16) {
    const Utf16Case cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"FennelQuarry DSN Setup", "FennelQuarry DSN Setup"},
        {"two, three and four bytes", u"\u00FC\u6D4B\U0001F600",
         "\xC3\xBC\xE6\xB5\x8B\xF0\x9F\x98\x80"},
        {"the highest character", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"a high surrogate at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"a high surrogate before a character",
         u"\xD83D"
         u"a",
         "\xEF\xBF\xBD"
         "a"},
        {"a lone low surrogate", u"\xDE00z", "\xEF\xBF\xBDz"},
        {"a pair the wrong way round", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Each length's first and last character, and the surrogate range's
        // edges, alone and paired.
        {"U+007F", u"\u007F", "\x7F"},
        {"U+0080", u"\u0080", "\xC2\x80"},
        {"U+07FF", u"\u07FF", "\xDF\xBF"},
        {"U+0800", u"\u0800", "\xE0\xA0\x80"},
        {"U+D7FF", u"\uD7FF", "\xED\x9F\xBF"},
        {"U+E000", u"\uE000", "\xEE\x80\x80"},
        {"U+FFFF", u"\uFFFF", "\xEF\xBF\xBF"},
        {"a lone U+D800", {0xD800}, "\xEF\xBF\xBD"},
        {"a lone U+DBFF", {0xDBFF, u'z'}, "\xEF\xBF\xBDz"},
        {"a lone U+DC00", {u'a', 0xDC00}, "a\xEF\xBF\xBD"},
        {"a lone U+DFFF", {0xDFFF}, "\xEF\xBF\xBD"},
        {"U+D800 U+DC00, the first pair", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {"U+D800 U+DFFF", {0xD800, 0xDFFF}, "\xF0\x90\x8F\xBF"},
        {"U+DBFF U+DC00", {0xDBFF, 0xDC00}, "\xF4\x8F\xB0\x80"},
        {"U+DBFF U+DFFF, the last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"a high surrogate before U+E000", {0xDBFF, 0xE000}, "\xEF\xBF\xBD\xEE\x80\x80"},
        {"a high surrogate before U+D7FF", {0xD800, 0xD7FF}, "\xEF\xBF\xBD\xED\x9F\xBF"},
        {"two high surrogates, then a low one",
         {0xD800, 0xDBFF, 0xDC00},
         "\xEF\xBF\xBD\xF4\x8F\xB0\x80"},
        // A low surrogate never pairs with what follows it.
        {"two low surrogates", {0xDC00, 0xDFFF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two low surrogates, then a pair",
         {0xDFFF, 0xDC00, 0xD800, 0xDC00},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"a low surrogate, then a high one at the end",
         {0xDC00, 0xDBFF},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Pairs for characters whose bits 17 to 20 are set, one at a time and
        // all together, each lead byte from F0 to F4.
        {"U+1FFFF", {0xD83F, 0xDFFF}, "\xF0\x9F\xBF\xBF"},
        {"U+20000", {0xD840, 0xDC00}, "\xF0\xA0\x80\x80"},
        {"U+40000", {0xD8C0, 0xDC00}, "\xF1\x80\x80\x80"},
        {"U+80000", {0xD9C0, 0xDC00}, "\xF2\x80\x80\x80"},
        {"U+E0001", {0xDB40, 0xDC01}, "\xF3\xA0\x80\x81"},
        {"U+FFFFF", {0xDBBF, 0xDFFF}, "\xF3\xBF\xBF\xBF"},
        {"U+100000", {0xDBC0, 0xDC00}, "\xF4\x80\x80\x80"},
    };
    for (const Utf16Case& c : cases) {
        EXPECT_EQ(Utf8FromUtf16(c.in.c_str()), c.out) << c.name;
    }
}

}  // namespace
