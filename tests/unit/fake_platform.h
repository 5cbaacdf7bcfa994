// A recording stand-in for the platform calls and for the installer library
// behind them. A test scripts the installer, runs the code, then reads back
// every call in order, with what it was given.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace fake {

struct Notice {
    HWND owner;
    std::u16string text;
    std::u16string title;
    UINT flags;
};

struct ConfigDataSourceCall {
    HWND owner;
    WORD request;
    LPCWSTR driver;
    LPCWSTR attributes;
    // Copied during the call: the caller's text may be gone afterwards.
    std::u16string driverText;
    std::u16string attributesStart;
};

struct InstallerErrorCall {
    WORD record;
    DWORD* errorCode;
    LPWSTR buffer;
    WORD capacity;
    WORD* length;
    // What the out-arguments held when the installer was called.
    DWORD errorCodeBefore;
    std::u16string bufferBefore;
    WORD lengthBefore;
};

// What the installer library does when it is called.
struct Installer {
    bool loads = true;
    // The results of the first load attempts, in order; later attempts get `loads`.
    std::vector<bool> loadResults;
    bool hasConfigDataSource = true;
    bool hasInstallerError = true;
    BOOL configDataSourceResult = TRUE;
    RETCODE installerErrorResult = SQL_SUCCESS;
    // Copied into the caller's buffer, at most its capacity, with no terminator added.
    std::u16string errorBuffer;
    WORD errorLength = 0;
    DWORD errorCode = 0;
    // What GetModuleFileNameW finds; empty with a result of 0 when false.
    bool pathsKnown = true;
    // Like older Windows: a path that does not fit fills the whole buffer, unterminated.
    bool longPathsUnterminated = false;
    std::u16string programPath = u"C:\\Users\\ana\\Downloads\\FennelQuarryDsnSetup.exe";
    std::u16string libraryPath = u"C:\\Windows\\system32\\odbccp32.dll";
};

extern Installer installer;
// One line for each platform call and each installer call, in order.
extern std::vector<std::string> calls;
extern std::vector<Notice> notices;
extern std::vector<ConfigDataSourceCall> configDataSourceCalls;
extern std::vector<InstallerErrorCall> installerErrorCalls;

// The handle that a successful load gives.
HMODULE InstallerHandle();

// Forgets every call and the loaded library, and scripts a working installer.
void Reset();

std::string Narrow(const std::u16string& text);

}  // namespace fake
