// The Linux platform's text conversion. Paths come from the loader as bytes,
// whatever they hold: each byte that is not UTF-8 shows as U+FFFD, and the
// rest of the path still shows.
#include <gtest/gtest.h>

#include "text-posix.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string in;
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
    };
    for (const Utf16Case& c : cases) {
        EXPECT_EQ(Utf8FromUtf16(c.in.c_str()), c.out) << c.name;
    }
}

}  // namespace
