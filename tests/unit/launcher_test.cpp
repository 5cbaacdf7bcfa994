// The launcher and the binding together, against a scripted installer: what
// reaches the installer, what the user sees, and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "launcher.h"

using testing::ElementsAre;

namespace {

// With its two line feeds the prefix has 40 characters, and the fallback has 48.
const std::u16string Prefix = u"Could not open FennelQuarry DSN setup.\n\n";
const std::u16string Fallback = u"ODBC installer did not provide an error message.";
const std::u16string MissingLibrary =
    u"The ODBC installer library (libodbcinst.so.2) is not installed on this system.";

// Calls the program's entry point inside the test process, so the fakes see its calls and the
// return value is the exit status. The command line is an array because WinMain takes a writable
// string.
int RunProgram() {
    char commandLine[] = "";
    return WinMain(nullptr, nullptr, commandLine, SW_SHOWDEFAULT);
}

class LauncherTest : public testing::Test {
protected:
    // Also drops the loaded handle, so each run starts by loading the library, as a fresh process
    // would.
    void SetUp() override { fake::Reset(); }
};

TEST_F(LauncherTest, SuccessShowsNothingAndExitsZero) {
    EXPECT_EQ(RunProgram(), 0);

    EXPECT_THAT(fake::calls, ElementsAre("LoadSystemLibrary(odbccp32.dll)",
                                         "GetProcAddress(installer, SQLConfigDataSourceW)",
                                         "SQLConfigDataSourceW"));
    EXPECT_TRUE(fake::notices.empty());
}

// The texts are checked from the fake's copies, made during the call, because the launcher's own
// strings need not outlive WinMain.
TEST_F(LauncherTest, AsksToAddADataSourceForTheDriverWithNoAttributes) {
    RunProgram();

    ASSERT_EQ(fake::configDataSourceCalls.size(), 1u);
    const fake::ConfigDataSourceCall& call = fake::configDataSourceCalls[0];
    EXPECT_EQ(call.owner, nullptr);
    EXPECT_EQ(call.request, 1);
    EXPECT_EQ(call.driverText, u"FennelQuarry Salesforce ODBC Driver Commercial");
    // An empty list: its first entry is already the closing terminator.
    EXPECT_EQ(call.attributesStart, std::u16string(2, u'\0'));
}

// The installer's result is tested against zero, not against TRUE, so even a negative value counts
// as success and no error record is fetched.
TEST_F(LauncherTest, AnyNonzeroResultIsSuccess) {
    fake::installer.configDataSourceResult = -7;

    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(fake::notices.empty());
}

// The error entry is looked up on the handle that the first call loaded, so the list shows one
// load. The record number is 1, and the code, buffer and length are all zeroed before the
// installer sees them, so an installer that writes nothing leaves no random text.
TEST_F(LauncherTest, FailureFetchesTheFirstErrorRecordOnce) {
    fake::installer.configDataSourceResult = FALSE;

    RunProgram();

    EXPECT_THAT(fake::calls,
                ElementsAre("LoadSystemLibrary(odbccp32.dll)",
                            "GetProcAddress(installer, SQLConfigDataSourceW)",
                            "SQLConfigDataSourceW", "GetProcAddress(installer, SQLInstallerErrorW)",
                            "SQLInstallerErrorW", "MessageBoxW(FennelQuarry DSN Setup)"));
    ASSERT_EQ(fake::installerErrorCalls.size(), 1u);
    const fake::InstallerErrorCall& call = fake::installerErrorCalls[0];
    EXPECT_EQ(call.record, 1);
    EXPECT_EQ(call.errorCodeBefore, 0u);
    EXPECT_EQ(call.bufferBefore, std::u16string(1024, u'\0'));
    EXPECT_EQ(call.capacity, 1024);
    EXPECT_EQ(call.lengthBefore, 0);
}

// The text and its reported length are set separately, so a case can make them disagree.
struct ErrorRecordCase {
    const char* name;
    RETCODE result;
    std::u16string buffer;
    WORD length;
    DWORD errorCode;
    std::u16string shown;
};

// Makes a failure show the case's name rather than the bytes of the struct.
void PrintTo(const ErrorRecordCase& c, std::ostream* out) { *out << c.name; }

// Takes the reset from LauncherTest and adds the parameter through WithParamInterface; deriving
// from TestWithParam as well would bring in a second Test base.
class ErrorRecordTest : public LauncherTest, public testing::WithParamInterface<ErrorRecordCase> {};

// The installer is made to refuse the data source in each case, because the error record is
// fetched just on that path. The exit status is 1 whether or not a message could be had.
TEST_P(ErrorRecordTest, ShowsTheTextUnderTheFirstLineAndExitsOne) {
    const ErrorRecordCase& c = GetParam();
    fake::installer.configDataSourceResult = FALSE;
    fake::installer.installerErrorResult = c.result;
    fake::installer.errorBuffer = c.buffer;
    fake::installer.errorLength = c.length;
    fake::installer.errorCode = c.errorCode;

    EXPECT_EQ(RunProgram(), 1);

    ASSERT_EQ(fake::notices.size(), 1u);
    const fake::Notice& notice = fake::notices[0];
    EXPECT_EQ(notice.owner, nullptr);
    EXPECT_EQ(notice.title, u"FennelQuarry DSN Setup");
    EXPECT_EQ(notice.flags, 0x10u);
    EXPECT_EQ(notice.text, c.shown);
}

// Fills the launcher's 1024-unit buffer to the last unit, leaving no terminator, so the text has
// to be taken by length.
const std::u16string Full(1024, u'x');

// For the two success codes the reported length picks the text: 7 cuts "General error" to
// "General", 0 leaves the prefix alone, and 1500 or 0xFFFF is held to the 1024 units that exist.
// With any other code in the list, positive or negative, the buffer's stale text is ignored and
// the fallback is shown.
INSTANTIATE_TEST_SUITE_P(
    Launcher, ErrorRecordTest,
    testing::Values(
        ErrorRecordCase{"Success", SQL_SUCCESS, u"Component not found", 19, 0,
                        u"Could not open FennelQuarry DSN setup.\n\nComponent not found"},
        ErrorRecordCase{"SuccessWithInfo", SQL_SUCCESS_WITH_INFO, u"Component not found", 19, 0,
                        u"Could not open FennelQuarry DSN setup.\n\nComponent not found"},
        ErrorRecordCase{"ErrorCodeIsNotShown", SQL_SUCCESS, u"General error", 13, 12345,
                        u"Could not open FennelQuarry DSN setup.\n\nGeneral error"},
        ErrorRecordCase{"LengthZeroGivesThePrefixAlone", SQL_SUCCESS, u"ignored text", 0, 0,
                        u"Could not open FennelQuarry DSN setup.\n\n"},
        ErrorRecordCase{"LengthShorterThanTheText", SQL_SUCCESS, u"General error", 7, 0,
                        u"Could not open FennelQuarry DSN setup.\n\nGeneral"},
        ErrorRecordCase{"TextEndingInALineFeed", SQL_SUCCESS, u"Driver refused.\n", 16, 0,
                        u"Could not open FennelQuarry DSN setup.\n\nDriver refused.\n"},
        ErrorRecordCase{"FullBuffer", SQL_SUCCESS, Full, 1024, 0, Prefix + Full},
        ErrorRecordCase{"LengthBeyondTheBufferTakesTheBuffer", SQL_SUCCESS, Full, 1500, 0,
                        Prefix + Full},
        ErrorRecordCase{"LargestLength", SQL_SUCCESS_WITH_INFO, Full, 0xFFFF, 0, Prefix + Full},
        ErrorRecordCase{"NoData", SQL_NO_DATA, u"stale text", 10, 0,
                        u"Could not open FennelQuarry DSN setup.\n\n"
                        u"ODBC installer did not provide an error message."},
        ErrorRecordCase{"Error", SQL_ERROR, u"stale text", 10, 0,
                        u"Could not open FennelQuarry DSN setup.\n\n"
                        u"ODBC installer did not provide an error message."},
        ErrorRecordCase{"InvalidHandle", -2, u"stale text", 10, 0, Prefix + Fallback},
        ErrorRecordCase{"StillExecuting", 2, u"stale text", 10, 0, Prefix + Fallback}),
    [](const testing::TestParamInfo<ErrorRecordCase>& param) { return param.param.name; });

// Calls the text function directly, as a message box would stop at the embedded zero. All five
// units have to come back, which building the string from a zero-terminated pointer would cut to
// "ab".
TEST_F(LauncherTest, ReportedLengthDecidesNotTheFirstZero) {
    fake::installer.errorBuffer = std::u16string(u"ab\0cd", 5);
    fake::installer.errorLength = 5;

    EXPECT_EQ(GetInstallerErrorText(), std::u16string(u"ab\0cd", 5));
}

// The count is 40 for the prefix and 48 for the fallback, so a stray terminator or an extra line
// break counted into the text would show here.
TEST_F(LauncherTest, FallbackNoticeIsExactlyEightyEightCharacters) {
    fake::installer.configDataSourceResult = FALSE;
    fake::installer.installerErrorResult = SQL_NO_DATA;

    RunProgram();

    ASSERT_EQ(fake::notices.size(), 1u);
    EXPECT_EQ(fake::notices[0].text.size(), 88u);
}

// The binding reports the failed load once for the data source call and once for the error fetch,
// since each tries to load again. The launcher then adds its own notice, told apart by its flags,
// and falls back because the error fetch returned SQL_ERROR.
TEST_F(LauncherTest, MissingLibraryShowsTwoNoticesThenTheFallback) {
    fake::installer.loads = false;

    EXPECT_EQ(RunProgram(), 1);

    EXPECT_THAT(fake::calls,
                ElementsAre("LoadSystemLibrary(odbccp32.dll)", "MessageBoxW(ODBC Installer Error)",
                            "LoadSystemLibrary(odbccp32.dll)", "MessageBoxW(ODBC Installer Error)",
                            "MessageBoxW(FennelQuarry DSN Setup)"));
    ASSERT_EQ(fake::notices.size(), 3u);
    EXPECT_EQ(fake::notices[0].text, MissingLibrary);
    EXPECT_EQ(fake::notices[0].flags, 0x40u);
    EXPECT_EQ(fake::notices[1].text, MissingLibrary);
    EXPECT_EQ(fake::notices[2].text, Prefix + Fallback);
    EXPECT_EQ(fake::notices[2].flags, 0x10u);
}

// The data source call gets through and is refused, so the binding's notice comes from the error
// lookup alone. It appears before the launcher's, which waits for that lookup to return.
TEST_F(LauncherTest, MissingErrorEntryShowsItsNoticeOnceThenTheFallback) {
    fake::installer.configDataSourceResult = FALSE;
    fake::installer.hasInstallerError = false;

    EXPECT_EQ(RunProgram(), 1);

    ASSERT_EQ(fake::notices.size(), 2u);
    EXPECT_EQ(
        fake::Narrow(fake::notices[0].text),
        "The program C:\\Users\\ana\\Downloads\\FennelQuarryDsnSetup.exe, or one of its DLLs "
        "attempted to call the function SQLInstallerErrorW which is not supported in the "
        "loaded ODBC installer DLL (C:\\Windows\\system32\\odbccp32.dll). Press OK to proceed.");
    EXPECT_EQ(fake::notices[1].text, Prefix + Fallback);
}

// A failed lookup returns FALSE just as a refusal does, so the launcher goes on to ask for the
// error record. The handle is loaded and the other entry exists, so the installer's own
// 23-character text is shown instead of the fallback.
TEST_F(LauncherTest, MissingConfigEntryStillFetchesTheErrorRecord) {
    fake::installer.hasConfigDataSource = false;
    fake::installer.errorBuffer = u"Setup routine not found";
    fake::installer.errorLength = 23;

    EXPECT_EQ(RunProgram(), 1);

    ASSERT_EQ(fake::notices.size(), 2u);
    EXPECT_EQ(fake::notices[0].flags, 0x40u);
    EXPECT_EQ(fake::notices[1].text, Prefix + u"Setup routine not found");
}

}  // namespace
