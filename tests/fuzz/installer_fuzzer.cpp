// Runs the program once against an installer whose every answer comes from
// the fuzzer's bytes, and aborts when what the user would see, the exit
// status or the calls made break the program's rules.
//
// Input layout (little-endian; missing bytes read as zero):
//   0      flags: 0x01 first load attempt fails, 0x02 second load attempt
//          fails, 0x04 no SQLConfigDataSourceW, 0x08 no SQLInstallerErrorW,
//          0x10 module paths unknown, 0x20 long module paths come back cut to
//          the buffer's size and unterminated, as older Windows gives them
//   1..4   result of SQLConfigDataSourceW (32-bit)
//   5..6   result of SQLInstallerErrorW (16-bit)
//   7..8   reported length
//   9..12  error code
//   13..14 program path length, 15..16 installer path length (each mod 600)
//   17..   UTF-16 text that SQLInstallerErrorW writes, cut to the capacity
//          it is given
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "launcher.h"

namespace {

const std::u16string FailurePrefix = u"Could not open FennelQuarry DSN setup.\n\n";
const std::u16string FailureTitle = u"FennelQuarry DSN Setup";
const std::u16string Fallback = u"ODBC installer did not provide an error message.";
const std::u16string BindingTitle = u"ODBC Installer Error";
const std::u16string MissingLibrary =
    u"The ODBC installer library (libodbcinst.so.2) is not installed on this system.";
constexpr std::size_t ErrorTextCapacity = 1024;
constexpr std::size_t PathCapacity = 260;
constexpr std::size_t MissingEntryTextLimit = 782;
constexpr UINT FailureFlags = 0x10;
constexpr UINT BindingFlags = 0x40;
constexpr std::size_t HeaderSize = 17;

struct Behaviour {
    bool firstLoadFails;
    bool secondLoadFails;
    bool hasConfigDataSource;
    bool hasInstallerError;
    bool pathsKnown;
    bool longPathsUnterminated;
    std::int32_t configResult;
    std::int16_t errorResult;
    std::uint16_t errorLength;
    std::uint32_t errorCode;
    std::u16string programPath;
    std::u16string libraryPath;
    std::u16string errorBuffer;
};

std::uint32_t ReadLittleEndian(const std::uint8_t* data, std::size_t size, std::size_t at,
                               std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        std::uint32_t byte = at + i < size ? data[at + i] : 0;
        value |= byte << (8 * i);
    }
    return value;
}

// Percent signs in a path must reach the notice as they are, never be read
// as placeholders.
std::u16string PathOfLength(const std::u16string& start, std::size_t length) {
    const std::u16string filler = u"\\%s%S%n dir";
    std::u16string path = start;
    while (path.size() < length) {
        path += filler;
    }
    path.resize(length);
    return path;
}

Behaviour Decode(const std::uint8_t* data, std::size_t size) {
    Behaviour b;
    std::uint32_t flags = ReadLittleEndian(data, size, 0, 1);
    b.firstLoadFails = (flags & 0x01) != 0;
    b.secondLoadFails = (flags & 0x02) != 0;
    b.hasConfigDataSource = (flags & 0x04) == 0;
    b.hasInstallerError = (flags & 0x08) == 0;
    b.pathsKnown = (flags & 0x10) == 0;
    b.longPathsUnterminated = (flags & 0x20) != 0;
    b.configResult = static_cast<std::int32_t>(ReadLittleEndian(data, size, 1, 4));
    b.errorResult = static_cast<std::int16_t>(ReadLittleEndian(data, size, 5, 2));
    b.errorLength = static_cast<std::uint16_t>(ReadLittleEndian(data, size, 7, 2));
    b.errorCode = ReadLittleEndian(data, size, 9, 4);
    b.programPath = PathOfLength(u"C:\\Program Files", ReadLittleEndian(data, size, 13, 2) % 600);
    b.libraryPath = PathOfLength(u"C:\\Windows", ReadLittleEndian(data, size, 15, 2) % 600);
    for (std::size_t at = HeaderSize; at + 1 < size; at += 2) {
        b.errorBuffer.push_back(static_cast<char16_t>(ReadLittleEndian(data, size, at, 2)));
    }
    return b;
}

void Script(const Behaviour& b) {
    fake::Reset();
    fake::installer.loadResults = {!b.firstLoadFails, !b.secondLoadFails};
    fake::installer.loads = !b.secondLoadFails;
    fake::installer.hasConfigDataSource = b.hasConfigDataSource;
    fake::installer.hasInstallerError = b.hasInstallerError;
    fake::installer.configDataSourceResult = b.configResult;
    fake::installer.installerErrorResult = b.errorResult;
    fake::installer.errorLength = b.errorLength;
    fake::installer.errorCode = b.errorCode;
    fake::installer.errorBuffer = b.errorBuffer;
    fake::installer.pathsKnown = b.pathsKnown;
    fake::installer.longPathsUnterminated = b.longPathsUnterminated;
    fake::installer.programPath = b.programPath;
    fake::installer.libraryPath = b.libraryPath;
}

// The status of the run that broke the rule, or this for the error text alone.
constexpr int ErrorTextAlone = -1;

[[noreturn]] void Fail(const char* rule, int status) {
    std::fprintf(stderr, "\nBroken rule: %s\n", rule);
    if (status == ErrorTextAlone) {
        std::fprintf(stderr, "GetInstallerErrorText called on its own. Calls:\n");
    } else {
        std::fprintf(stderr, "WinMain returned %d. Calls:\n", status);
    }
    for (const std::string& call : fake::calls) {
        std::fprintf(stderr, "  %s\n", call.c_str());
    }
    for (const fake::Notice& notice : fake::notices) {
        std::fprintf(stderr, "Notice \"%s\" flags 0x%x, %zu characters: \"%s\"\n",
                     fake::Narrow(notice.title).c_str(), notice.flags, notice.text.size(),
                     fake::Narrow(notice.text.substr(0, 200)).c_str());
    }
    std::abort();
}

void Check(bool holds, const char* rule, int status) {
    if (!holds) {
        Fail(rule, status);
    }
}

std::size_t CountCalls(const std::string& call) {
    std::size_t count = 0;
    for (const std::string& c : fake::calls) {
        count += c == call ? 1 : 0;
    }
    return count;
}

std::u16string MissingEntryText(const Behaviour& b, const std::u16string& entry) {
    std::u16string program = b.pathsKnown ? b.programPath.substr(0, PathCapacity) : u"";
    std::u16string library = b.pathsKnown ? b.libraryPath.substr(0, PathCapacity) : u"";
    return u"The program " + program + u", or one of its DLLs attempted to call the function " +
           entry + u" which is not supported in the loaded ODBC installer DLL (" + library +
           u"). Press OK to proceed.";
}

// What the installer leaves in the launcher's buffer: its own text over the
// zeros the buffer started with.
std::u16string BufferAfterTheCall(const Behaviour& b) {
    std::u16string buffer(ErrorTextCapacity, u'\0');
    buffer.replace(0, std::min(b.errorBuffer.size(), ErrorTextCapacity),
                   b.errorBuffer.substr(0, ErrorTextCapacity));
    return buffer;
}

std::u16string ExpectedErrorText(const Behaviour& b, bool errorReached) {
    RETCODE result = errorReached ? b.errorResult : SQL_ERROR;
    if (result != SQL_SUCCESS && result != SQL_SUCCESS_WITH_INFO) {
        return Fallback;
    }
    return BufferAfterTheCall(b).substr(0, std::min<std::size_t>(b.errorLength, ErrorTextCapacity));
}

void CheckRun(const Behaviour& b, int status) {
    Check(status == 0 || status == 1, "the exit status is 0 or 1", status);

    // Which lookups the installer lets through, in the order the program
    // makes them: the add request first, the error record after a failure.
    std::vector<bool> loadResults = {!b.firstLoadFails, !b.secondLoadFails};
    std::size_t loadAttempts = 0;
    bool loaded = false;
    std::vector<std::u16string> bindingNotices;
    auto reachable = [&](bool present, const std::u16string& entry) {
        if (!loaded) {
            loaded = loadResults[loadAttempts++];
            if (!loaded) {
                bindingNotices.push_back(MissingLibrary);
                return false;
            }
        }
        if (!present) {
            bindingNotices.push_back(MissingEntryText(b, entry));
        }
        return present;
    };
    bool configReached = reachable(b.hasConfigDataSource, u"SQLConfigDataSourceW");
    int expectedStatus = configReached && b.configResult != 0 ? 0 : 1;
    Check(status == expectedStatus, "exit 0 exactly when the installer reports success", status);

    std::size_t errorLookups = CountCalls("GetProcAddress(installer, SQLInstallerErrorW)");
    std::size_t missingLibraryNotices = 0;
    for (const fake::Notice& notice : fake::notices) {
        missingLibraryNotices += notice.text == MissingLibrary ? 1 : 0;
    }

    if (status == 0) {
        Check(fake::notices.empty(), "a successful run shows nothing", status);
        Check(fake::installerErrorCalls.empty() && errorLookups == 0,
              "a successful run fetches no error record", status);
    } else {
        // The add request's own missing-library notice is not an error-record lookup.
        std::size_t errorLookupAttempts =
            errorLookups + missingLibraryNotices - (b.firstLoadFails ? 1 : 0);
        Check(errorLookupAttempts == 1, "a failed run looks up SQLInstallerErrorW exactly once",
              status);
        bool errorReached = reachable(b.hasInstallerError, u"SQLInstallerErrorW");

        Check(!fake::notices.empty(), "a failed run shows the failure notice", status);
        const fake::Notice& last = fake::notices.back();
        Check(last.owner == nullptr && last.title == FailureTitle && last.flags == FailureFlags,
              "the failure notice has no owner, its title and the error icon", status);
        Check(last.text.compare(0, FailurePrefix.size(), FailurePrefix) == 0,
              "the failure notice starts with its fixed first line", status);
        std::u16string shown = last.text.substr(std::min(FailurePrefix.size(), last.text.size()));
        Check(shown.size() <= ErrorTextCapacity, "at most 1024 characters of the error text",
              status);

        if (errorReached) {
            Check(fake::installerErrorCalls.size() == 1, "the error record is requested once",
                  status);
            const fake::InstallerErrorCall& call = fake::installerErrorCalls[0];
            Check(call.record == 1 && call.capacity == ErrorTextCapacity,
                  "the first record is asked for, into 1024 characters", status);
            Check(call.errorCodeBefore == 0 && call.lengthBefore == 0 &&
                      call.bufferBefore == std::u16string(ErrorTextCapacity, u'\0'),
                  "the error code, length and buffer start out as zeros", status);
        }
        // The notice ends at the first zero of the text, wherever the length says.
        std::u16string expected = ExpectedErrorText(b, errorReached);
        Check(shown == expected.substr(0, expected.find(u'\0')),
              "the notice shows the first min(length, 1024) characters written, or the "
              "fallback when the installer gives none",
              status);
    }

    std::size_t noticesBeforeFailure = fake::notices.size() - (status == 1 ? 1 : 0);
    Check(noticesBeforeFailure == bindingNotices.size(),
          "one binding notice for each entry that cannot be reached", status);
    for (std::size_t i = 0; i < noticesBeforeFailure; ++i) {
        const fake::Notice& notice = fake::notices[i];
        Check(
            notice.owner == nullptr && notice.title == BindingTitle && notice.flags == BindingFlags,
            "binding notices have no owner, their title and the information icon", status);
        Check(notice.text.size() <= MissingEntryTextLimit,
              "a binding notice is at most 782 characters", status);
        Check(notice.text == bindingNotices[i],
              "each binding notice names what is missing, in the order it was met", status);
    }

    // The library is loaded at most once: after the first load that works,
    // no further attempt.
    std::size_t loadsUntilSuccess = b.firstLoadFails ? 2 : 1;
    Check(CountCalls("LoadSystemLibrary(odbccp32.dll)") <= loadsUntilSuccess,
          "no load after a successful one", status);
}

// The text itself, zeros and all, which the notice cannot show past its first zero.
void CheckErrorText(const Behaviour& b) {
    Script(b);
    std::u16string text = GetInstallerErrorText();
    // A fresh process: this request makes the first load attempt.
    bool reached = !b.firstLoadFails && b.hasInstallerError;
    Check(text.size() <= ErrorTextCapacity, "at most 1024 characters of the error text",
          ErrorTextAlone);
    Check(text == ExpectedErrorText(b, reached),
          "the error text is exactly the first min(length, 1024) characters in the buffer, or "
          "the fallback when the installer gives none",
          ErrorTextAlone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Behaviour behaviour = Decode(data, size);
    Script(behaviour);
    char commandLine[] = "";
    int status = WinMain(nullptr, nullptr, commandLine, SW_SHOWDEFAULT);
    CheckRun(behaviour, status);
    CheckErrorText(behaviour);
    return 0;
}
