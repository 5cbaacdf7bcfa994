// The binding against a scripted installer library: loading, lookup,
// forwarding, and the notices for a missing library or entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding.h"
#include "fake_platform.h"
#include "installer.h"

using testing::ElementsAre;

namespace {

// Drives the two forwarding entry points, SQLConfigDataSourceW and SQLInstallerErrorW, against a
// fake platform. A test scripts fake::installer, makes the calls, then reads back what the fake
// recorded: the ordered log in fake::calls, the arguments of each forwarded call and the message
// boxes in fake::notices. InstallerModule is the state that lasts between calls, so the order of
// calls within a test decides whether a load is expected. The last tests call
// FormatMissingEntryText directly and need none of the fake's state.
const std::u16string MissingLibrary =
    u"The ODBC installer library (libodbcinst.so.2) is not installed on this system.";

// Builds the expected notice by plain concatenation, independently of FormatMissingEntryText, so a
// formatting error can't hide in both sides of a comparison. The fixed words come to 145
// characters, which the length check on long paths relies on.
std::u16string MissingEntry(const std::u16string& program, const std::u16string& entry,
                            const std::u16string& library) {
    return u"The program " + program + u", or one of its DLLs attempted to call the function " +
           entry + u" which is not supported in the loaded ODBC installer DLL (" + library +
           u"). Press OK to proceed.";
}

class InstallerTest : public testing::Test {
protected:
    // The expected logs begin with a library load and count notices from zero, so a test must not
    // inherit a loaded module, a script or records from the one before it.
    void SetUp() override { fake::Reset(); }
};

// Three calls give one load but three lookups: the module handle is kept, the entry's address is
// not. The exact log also fixes the order, with each lookup directly before the call it serves.
TEST_F(InstallerTest, LoadsOnceAndLooksUpAtEveryCall) {
    DWORD code = 0;
    WCHAR buffer[8] = {};
    WORD length = 0;

    // The literal holds an explicit NUL plus the implicit one, so it is an empty list with its
    // double terminator.
    SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");
    SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");
    SQLInstallerErrorW(1, &code, buffer, 8, &length);

    EXPECT_THAT(
        fake::calls,
        ElementsAre("LoadSystemLibrary(odbccp32.dll)",
                    "GetProcAddress(installer, SQLConfigDataSourceW)", "SQLConfigDataSourceW",
                    "GetProcAddress(installer, SQLConfigDataSourceW)", "SQLConfigDataSourceW",
                    "GetProcAddress(installer, SQLInstallerErrorW)", "SQLInstallerErrorW"));
    EXPECT_TRUE(fake::notices.empty());
    EXPECT_EQ(InstallerModule, fake::InstallerHandle());
}

TEST_F(InstallerTest, ConfigDataSourcePassesItsCallThroughUnchanged) {
    HWND owner = reinterpret_cast<HWND>(0x1234);
    LPCWSTR driver = u"Some Driver";
    LPCWSTR attributes = u"DSN=x\0\0";

    // 42 and -1 are neither TRUE nor FALSE, so a binding that reduced the result to a plain yes or
    // no would fail here.
    for (BOOL result : {TRUE, FALSE, 42, -1}) {
        fake::installer.configDataSourceResult = result;
        // 16 bits all set: the request code is not narrowed or widened.
        EXPECT_EQ(SQLConfigDataSourceW(owner, 0xFFFF, driver, attributes), result);
    }

    // Without this count, the loop below would pass with nothing checked if no call had been
    // recorded.
    ASSERT_EQ(fake::configDataSourceCalls.size(), 4u);
    for (const fake::ConfigDataSourceCall& call : fake::configDataSourceCalls) {
        EXPECT_EQ(call.owner, owner);
        EXPECT_EQ(call.request, 0xFFFF);
        // Both this and the next check compare addresses, not text: a copy of the string with
        // equal contents would fail.
        EXPECT_EQ(call.driver, driver);
        EXPECT_EQ(call.attributes, attributes);
    }
}

TEST_F(InstallerTest, InstallerErrorPassesItsCallThroughUnchanged) {
    DWORD code = 0;
    // The buffer really has the 0xFFFF units that the call claims as its capacity, the largest
    // value a WORD can hold.
    std::u16string text(0xFFFF, u'\0');
    LPWSTR buffer = &text[0];
    WORD length = 0;

    // -32768 is the lowest signed 16-bit value, so a change of width or sign on the way back would
    // show. The casts give the list the single type that a range-for over braces needs.
    for (RETCODE result : {RETCODE(SQL_SUCCESS), RETCODE(SQL_SUCCESS_WITH_INFO),
                           RETCODE(SQL_NO_DATA), RETCODE(SQL_ERROR), RETCODE(-32768)}) {
        fake::installer.installerErrorResult = result;
        EXPECT_EQ(SQLInstallerErrorW(0xFFFF, &code, buffer, 0xFFFF, &length), result);
    }

    ASSERT_EQ(fake::installerErrorCalls.size(), 5u);
    for (const fake::InstallerErrorCall& call : fake::installerErrorCalls) {
        EXPECT_EQ(call.record, 0xFFFF);
        EXPECT_EQ(call.errorCode, &code);
        EXPECT_EQ(call.buffer, buffer);
        EXPECT_EQ(call.capacity, 0xFFFF);
        EXPECT_EQ(call.length, &length);
    }
}

TEST_F(InstallerTest, ErrorRecordReachesTheCaller) {
    fake::installer.installerErrorResult = SQL_SUCCESS_WITH_INFO;
    // The count of 14 keeps the NUL after the 13 characters; without it the string would stop at
    // the terminator. The reported length is 13, as it leaves the terminator out.
    fake::installer.errorBuffer = std::u16string(u"Out of memory\0", 14);
    fake::installer.errorLength = 13;
    fake::installer.errorCode = 21;
    DWORD code = 0;
    WCHAR buffer[32] = {};
    WORD length = 0;

    EXPECT_EQ(SQLInstallerErrorW(1, &code, buffer, 32, &length), SQL_SUCCESS_WITH_INFO);

    EXPECT_EQ(std::u16string(buffer), u"Out of memory");
    EXPECT_EQ(length, 13);
    EXPECT_EQ(code, 21u);
}

TEST_F(InstallerTest, MissingLibraryIsTriedAgainAndReportedAtEveryCall) {
    fake::installer.loads = false;
    // These three starting values are markers: the checks at the end find them unchanged only if
    // the failing call wrote to none of its out arguments.
    DWORD code = 0xDEADBEEF;
    WCHAR buffer[5] = {u'k', u'e', u'e', u'p', 0};
    WORD length = 77;

    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), FALSE);
    EXPECT_EQ(SQLInstallerErrorW(1, &code, buffer, 5, &length), SQL_ERROR);

    // No lookup follows a failed load, and the second call loads again because a failure leaves
    // InstallerModule null.
    EXPECT_THAT(
        fake::calls,
        ElementsAre("LoadSystemLibrary(odbccp32.dll)", "MessageBoxW(ODBC Installer Error)",
                    "LoadSystemLibrary(odbccp32.dll)", "MessageBoxW(ODBC Installer Error)"));
    ASSERT_EQ(fake::notices.size(), 2u);
    for (const fake::Notice& notice : fake::notices) {
        EXPECT_EQ(notice.owner, nullptr);
        EXPECT_EQ(notice.text, MissingLibrary);
        EXPECT_EQ(notice.title, u"ODBC Installer Error");
        EXPECT_EQ(notice.flags, 0x40u);
    }
    EXPECT_EQ(code, 0xDEADBEEFu);
    EXPECT_EQ(std::u16string(buffer), u"keep");
    EXPECT_EQ(length, 77);
    EXPECT_EQ(InstallerModule, nullptr);
}

TEST_F(InstallerTest, LibraryThatBecomesLoadableIsUsedFromThenOn) {
    fake::installer.loads = false;
    SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");
    fake::installer.loads = true;
    // Clears the log but not the notices, so the single notice counted at the end is the one from
    // the failed first call.
    fake::calls.clear();

    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), TRUE);
    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), TRUE);

    EXPECT_THAT(
        fake::calls,
        ElementsAre("LoadSystemLibrary(odbccp32.dll)",
                    "GetProcAddress(installer, SQLConfigDataSourceW)", "SQLConfigDataSourceW",
                    "GetProcAddress(installer, SQLConfigDataSourceW)", "SQLConfigDataSourceW"));
    EXPECT_EQ(fake::notices.size(), 1u);
}

TEST_F(InstallerTest, MissingConfigEntryIsReportedAndTheOtherEntryStillWorks) {
    fake::installer.hasConfigDataSource = false;
    DWORD code = 0;
    WCHAR buffer[8] = {};
    WORD length = 0;

    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), FALSE);
    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), FALSE);
    EXPECT_EQ(SQLInstallerErrorW(1, &code, buffer, 8, &length), SQL_SUCCESS);

    // A failed lookup isn't remembered either: the second call repeats it and reports again,
    // without a new load. The installer's path is fetched before the program's, though the notice
    // names the program first. The size 261 is 260 characters and a terminator.
    EXPECT_THAT(fake::calls,
                ElementsAre("LoadSystemLibrary(odbccp32.dll)",
                            "GetProcAddress(installer, SQLConfigDataSourceW)",
                            "GetModuleFileNameW(installer, 261)",
                            "GetModuleFileNameW(program, 261)", "MessageBoxW(ODBC Installer Error)",
                            "GetProcAddress(installer, SQLConfigDataSourceW)",
                            "GetModuleFileNameW(installer, 261)",
                            "GetModuleFileNameW(program, 261)", "MessageBoxW(ODBC Installer Error)",
                            "GetProcAddress(installer, SQLInstallerErrorW)", "SQLInstallerErrorW"));
    ASSERT_EQ(fake::notices.size(), 2u);
    for (const fake::Notice& notice : fake::notices) {
        EXPECT_EQ(notice.owner, nullptr);
        EXPECT_EQ(notice.text,
                  MissingEntry(u"C:\\Users\\ana\\Downloads\\FennelQuarryDsnSetup.exe",
                               u"SQLConfigDataSourceW", u"C:\\Windows\\system32\\odbccp32.dll"));
        EXPECT_EQ(notice.title, u"ODBC Installer Error");
        EXPECT_EQ(notice.flags, 0x40u);
    }
    EXPECT_EQ(InstallerModule, fake::InstallerHandle());
}

TEST_F(InstallerTest, MissingErrorEntryLeavesTheOutArgumentsAlone) {
    fake::installer.hasInstallerError = false;
    DWORD code = 0xDEADBEEF;
    WCHAR buffer[5] = {u'k', u'e', u'e', u'p', 0};
    WORD length = 77;

    EXPECT_EQ(SQLInstallerErrorW(1, &code, buffer, 5, &length), SQL_ERROR);
    // The missing entry doesn't spoil the loaded module: the other entry is still found and adds
    // no second notice.
    EXPECT_EQ(SQLConfigDataSourceW(nullptr, 1, u"d", u"\0"), TRUE);

    ASSERT_EQ(fake::notices.size(), 1u);
    EXPECT_EQ(fake::notices[0].text,
              MissingEntry(u"C:\\Users\\ana\\Downloads\\FennelQuarryDsnSetup.exe",
                           u"SQLInstallerErrorW", u"C:\\Windows\\system32\\odbccp32.dll"));
    EXPECT_EQ(code, 0xDEADBEEFu);
    EXPECT_EQ(std::u16string(buffer), u"keep");
    EXPECT_EQ(length, 77);
}

TEST_F(InstallerTest, LongModulePathsAreCutTo260Characters) {
    fake::installer.hasConfigDataSource = false;
    fake::installer.programPath = u"C:\\" + std::u16string(400, u'p');
    fake::installer.libraryPath = u"D:\\" + std::u16string(400, u'l');

    SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");

    ASSERT_EQ(fake::notices.size(), 1u);
    const std::u16string& text = fake::notices[0].text;
    // The 3 characters of the drive prefix and 257 letters make the 260 that are kept from each
    // 403-character path.
    EXPECT_EQ(text, MissingEntry(u"C:\\" + std::u16string(257, u'p'), u"SQLConfigDataSourceW",
                                 u"D:\\" + std::u16string(257, u'l')));
    // The longest the notice can be: its fixed words, two whole paths and the longer entry name.
    EXPECT_EQ(text.size(), 685u);
}

// Older Windows fills the whole buffer and adds no terminator when a path
// does not fit: the binding terminates both buffers itself, after the first
// 260 characters, or the notice would read on past them.
TEST_F(InstallerTest, UnterminatedModulePathsAreCutTo260Characters) {
    fake::installer.hasConfigDataSource = false;
    fake::installer.longPathsUnterminated = true;
    // The buffers' whole 261 characters, and more than that.
    for (std::size_t length : {261u, 400u}) {
        SCOPED_TRACE(length);
        // Each pass adds a notice of its own, so the count of one below holds only if the earlier
        // pass's notice is dropped.
        fake::notices.clear();
        fake::installer.programPath = u"C:\\" + std::u16string(length - 3, u'p');
        fake::installer.libraryPath = u"D:\\" + std::u16string(length - 3, u'l');

        SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");

        ASSERT_EQ(fake::notices.size(), 1u);
        EXPECT_EQ(fake::notices[0].text,
                  MissingEntry(u"C:\\" + std::u16string(257, u'p'), u"SQLConfigDataSourceW",
                               u"D:\\" + std::u16string(257, u'l')));
    }
}

// With no path to be had, the notice must keep its words with nothing between them, rather than
// show whatever the buffers held.
TEST_F(InstallerTest, UnknownModulePathsShowAsEmptyText) {
    fake::installer.hasConfigDataSource = false;
    fake::installer.pathsKnown = false;

    SQLConfigDataSourceW(nullptr, 1, u"d", u"\0");

    ASSERT_EQ(fake::notices.size(), 1u);
    EXPECT_EQ(fake::notices[0].text, MissingEntry(u"", u"SQLConfigDataSourceW", u""));
}

struct BoundCase {
    const char* name;
    // Counted in UTF-16 units, terminator included.
    std::size_t capacity;
    std::u16string program;
    std::u16string library;
    std::u16string expected;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of BoundCase. A
// failure then shows the case's name instead of a dump of its bytes.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class FormatBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(FormatBoundTest, WritesAtMostCapacityLessOneAndATerminator) {
    const BoundCase& c = GetParam();
    // Room past the capacity shows whether anything was written there.
    std::u16string buffer(c.capacity + 16, u'#');

    // %s takes a UTF-16 string and %S a narrow one, which is why the entry name alone is an
    // ordinary literal.
    FormatMissingEntryText(&buffer[0], c.capacity, u"<%s|%S|%s>", c.program.c_str(),
                           "SQLInstallerErrorW", c.library.c_str());

    EXPECT_EQ(std::u16string(buffer.c_str()), c.expected);
    EXPECT_EQ(buffer.substr(c.capacity), std::u16string(16, u'#'));
}

const std::u16string LongPath(500, u'a');

// The full text "<P|SQLInstallerErrorW|L>" is 24 characters, so 25 units just hold it and 24 lose
// the closing bracket. At 783 there is room for 782 characters: the bracket, the first path, two
// bars and the entry name use 521, which leaves 261 of the second path's 500.
INSTANTIATE_TEST_SUITE_P(
    Installer, FormatBoundTest,
    testing::Values(
        BoundCase{"FitsWithRoomToSpare", 64, u"P", u"L", u"<P|SQLInstallerErrorW|L>"},
        BoundCase{"FitsExactly", 25, u"P", u"L", u"<P|SQLInstallerErrorW|L>"},
        BoundCase{"CutByOne", 24, u"P", u"L", u"<P|SQLInstallerErrorW|L"},
        BoundCase{"CutInsideTheEntryName", 8, u"P", u"L", u"<P|SQLI"},
        BoundCase{"OnlyTheTerminator", 1, u"P", u"L", u""},
        BoundCase{"NoRoomNotEvenForTheTerminator", 0, u"P", u"L", std::u16string(16, u'#')},
        BoundCase{"NoticeCapacity", 783, LongPath, LongPath,
                  u"<" + LongPath + u"|SQLInstallerErrorW|" + std::u16string(261, u'a')}),
    [](const testing::TestParamInfo<BoundCase>& param) { return param.param.name; });

// A percent sign that starts no known placeholder, as in "100% sure", is copied as it stands.
TEST(FormatMissingEntryText, FillsThePlaceholdersOfTheNoticeInOrder) {
    WCHAR buffer[783];

    FormatMissingEntryText(buffer, 783, u"%s then %S then %s, 100% sure", u"first", "second",
                           u"third");

    EXPECT_EQ(std::u16string(buffer), u"first then second then third, 100% sure");
}

// A third %s has no argument left to fill it, so it must come out as written rather than make the
// formatter read a value that wasn't passed.
TEST(FormatMissingEntryText, TakesTwoPathsAndNoMore) {
    WCHAR buffer[64];

    FormatMissingEntryText(buffer, 64, u"%s %S %s %s", u"first", "second", u"third");

    EXPECT_EQ(std::u16string(buffer), u"first second third %s");
}

}  // namespace
