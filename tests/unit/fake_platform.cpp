/*
 * Plays both the operating system and the ODBC installer for the binding: the global installer
 * script decides each outcome, and calls keeps one order across both roles. LoadSystemLibrary
 * hands out a made-up handle, GetProcAddress turns that handle and a known name into a fake entry,
 * and the entries record their arguments before answering. This state outlives a test, so Reset
 * has to run before each one.
 */
#include "fake_platform.h"

#include "binding.h"

namespace fake {

Installer installer;
std::vector<std::string> calls;
std::vector<Notice> notices;
std::vector<ConfigDataSourceCall> configDataSourceCalls;
std::vector<InstallerErrorCall> installerErrorCalls;

namespace {

// Its address serves as the library handle: non-null, with nothing really loaded.
int handleTarget;
std::size_t loadAttempts;

BOOL INSTAPI FakeConfigDataSourceW(HWND owner, WORD request, LPCWSTR driver, LPCWSTR attributes) {
    calls.push_back("SQLConfigDataSourceW");
    // Two units of attributes are read whatever they hold, so a caller must pass at least two,
    // even for an empty list.
    configDataSourceCalls.push_back(
        {owner, request, driver, attributes, driver, std::u16string(attributes, 2)});
    return installer.configDataSourceResult;
}

RETCODE INSTAPI FakeInstallerErrorW(WORD record, DWORD* errorCode, LPWSTR buffer, WORD capacity,
                                    WORD* length) {
    calls.push_back("SQLInstallerErrorW");
    // Recorded first, because the lines below overwrite the same out-arguments. The full capacity
    // is read, so buffer must really be that large.
    installerErrorCalls.push_back({record, errorCode, buffer, capacity, length, *errorCode,
                                   std::u16string(buffer, capacity), *length});
    std::u16string written = installer.errorBuffer.substr(0, capacity);
    written.copy(buffer, written.size());
    *length = installer.errorLength;
    *errorCode = installer.errorCode;
    return installer.installerErrorResult;
}

template <typename Proc>
FARPROC AsFarProc(Proc proc) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

HMODULE InstallerHandle() { return &handleTarget; }

void Reset() {
    installer = Installer();
    calls.clear();
    notices.clear();
    configDataSourceCalls.clear();
    installerErrorCalls.clear();
    loadAttempts = 0;
    // The binding keeps its loaded handle here; left set, it would hide the load attempt from the
    // next test.
    InstallerModule = nullptr;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        // Works per UTF-16 unit, so a surrogate pair gives two question marks.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace fake

using fake::calls;
using fake::installer;

HMODULE LoadSystemLibrary(LPCSTR fileName) {
    calls.push_back(std::string("LoadSystemLibrary(") + fileName + ")");
    std::size_t attempt = fake::loadAttempts++;
    // With loadResults {false, true} and loads false, the attempts fail, succeed, then fail again.
    bool loads =
        attempt < installer.loadResults.size() ? installer.loadResults[attempt] : installer.loads;
    return loads ? fake::InstallerHandle() : nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    std::string name = procName;
    calls.push_back("GetProcAddress(" +
                    std::string(module == fake::InstallerHandle() ? "installer" : "?") + ", " +
                    name + ")");
    if (module == fake::InstallerHandle() && name == "SQLConfigDataSourceW" &&
        installer.hasConfigDataSource) {
        return fake::AsFarProc(&fake::FakeConfigDataSourceW);
    }
    if (module == fake::InstallerHandle() && name == "SQLInstallerErrorW" &&
        installer.hasInstallerError) {
        return fake::AsFarProc(&fake::FakeInstallerErrorW);
    }
    return nullptr;
}

// Behaves like Windows: the path cut to size - 1 characters and terminated,
// or, like older Windows, cut to size characters with no terminator.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    bool ofProgram = module == nullptr;
    calls.push_back(std::string("GetModuleFileNameW(") +
                    (ofProgram                           ? "program"
                     : module == fake::InstallerHandle() ? "installer"
                                                         : "?") +
                    ", " + std::to_string(size) + ")");
    if (!installer.pathsKnown || size == 0) {
        return 0;
    }
    const std::u16string& path = ofProgram ? installer.programPath : installer.libraryPath;
    if (installer.longPathsUnterminated && path.size() >= size) {
        path.copy(fileName, size);
        return size;
    }
    // For size 261, a 403-character path leaves 260 characters and a terminator and returns 261,
    // while a 32-character path returns 32. A result equal to size therefore means the path was
    // cut.
    std::size_t length = std::min<std::size_t>(path.size(), size - 1);
    path.copy(fileName, length);
    fileName[length] = 0;
    return path.size() < size ? static_cast<DWORD>(length) : size;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    calls.push_back("MessageBoxW(" + fake::Narrow(caption) + ")");
    fake::notices.push_back({owner, text, caption, type});
    return IDOK;
}
