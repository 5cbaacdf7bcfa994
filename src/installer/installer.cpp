/*
 * Forwards the two installer calls to entries looked up at run time. Both go through
 * GetInstallerProc, which loads the library on first need, keeps its handle in InstallerModule for
 * later calls and looks the entry up by name. A null result means that a notice has already been
 * put up, so the callers only turn it into their own failure code. FormatMissingEntryText builds
 * the notice for an entry that the library lacks.
 */
#include "installer.h"

#include "binding.h"

namespace {

constexpr CHAR InstallerLibraryName[] = "odbccp32.dll";
constexpr CHAR ConfigDataSourceEntryName[] = "SQLConfigDataSourceW";
constexpr CHAR InstallerErrorEntryName[] = "SQLInstallerErrorW";

constexpr WCHAR InstallerNoticeTitle[] = TEXT("ODBC Installer Error");
// "%s" takes wide text, "%S" narrow text.
constexpr WCHAR MissingEntryFormat[] =
    TEXT("The program %s, or one of its DLLs attempted to call the function %S which is not ")
        TEXT("supported in the loaded ODBC installer DLL (%s). Press OK to proceed.");

constexpr DWORD ModulePathCapacity = 261;
// Two paths of at most 260 characters, 20 for the longer entry name and 145 of fixed wording make
// 685, so this notice fits with its terminator.
constexpr std::size_t MissingEntryTextCapacity = 783;

constexpr UINT InstallerNoticeFlags = MB_OK | MB_ICONINFORMATION;

typedef BOOL(INSTAPI* ConfigDataSourceProc)(HWND, WORD, LPCWSTR, LPCWSTR);
typedef RETCODE(INSTAPI* InstallerErrorProc)(WORD, DWORD*, LPWSTR, WORD, WORD*);

// Going through void (*)() is the one function-pointer cast that compilers
// accept without a warning about incompatible function types.
template <typename Proc>
Proc AsProc(FARPROC proc) {
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

// Stays null after a failed load, so the next call tries again and, failing again, repeats the
// notice.
HMODULE InstallerModule = nullptr;

void FormatMissingEntryText(LPWSTR buffer, std::size_t capacity, LPCWSTR format,
                            LPCWSTR programPath, LPCSTR entryName, LPCWSTR libraryPath) {
    if (capacity == 0) {
        return;
    }
    std::size_t written = 0;
    auto put = [&](WCHAR c) {
        // Keeps the last place for the terminator: with capacity 4, three characters go in and
        // later ones are dropped.
        if (written + 1 < capacity) {
            buffer[written++] = c;
        }
    };
    LPCWSTR widePaths[] = {programPath, libraryPath};
    std::size_t nextPath = 0;
    for (LPCWSTR f = format; *f != 0; ++f) {
        // The first "%s" takes programPath and the second libraryPath; a third would be copied as
        // it stands, since no path is left.
        if (f[0] == '%' && f[1] == 's' && nextPath < 2) {
            for (LPCWSTR s = widePaths[nextPath++]; *s != 0; ++s) {
                put(*s);
            }
            ++f;
        } else if (f[0] == '%' && f[1] == 'S') {
            // Entry names are ASCII: one byte, one character.
            for (LPCSTR s = entryName; *s != '\0'; ++s) {
                // Through unsigned char, a byte such as 0xE9 becomes 0x00E9 even where char is
                // signed, not 0xFFE9.
                put(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
            }
            ++f;
        } else {
            put(*f);
        }
    }
    buffer[written] = 0;
}

FARPROC GetInstallerProc(LPCSTR procName) {
    if (InstallerModule == nullptr) {
        InstallerModule = LoadSystemLibrary(InstallerLibraryName);
    }
    if (InstallerModule == nullptr) {
        MessageBoxW(nullptr, MissingLibraryText, InstallerNoticeTitle, InstallerNoticeFlags);
        return nullptr;
    }
    FARPROC proc = GetProcAddress(InstallerModule, procName);
    if (proc != nullptr) {
        return proc;
    }
    // Zeroed so that a path lookup that writes nothing leaves an empty string for the notice.
    WCHAR libraryPath[ModulePathCapacity] = {};
    WCHAR programPath[ModulePathCapacity] = {};
    WCHAR text[MissingEntryTextCapacity] = {};
    GetModuleFileNameW(InstallerModule, libraryPath, ModulePathCapacity);
    GetModuleFileNameW(nullptr, programPath, ModulePathCapacity);
    // Older systems leave a cut path without its terminator.
    libraryPath[ModulePathCapacity - 1] = 0;
    programPath[ModulePathCapacity - 1] = 0;
    FormatMissingEntryText(text, MissingEntryTextCapacity, MissingEntryFormat, programPath,
                           procName, libraryPath);
    MessageBoxW(nullptr, text, InstallerNoticeTitle, InstallerNoticeFlags);
    return nullptr;
}

extern "C" BOOL INSTAPI SQLConfigDataSourceW(HWND hwndParent, WORD fRequest, LPCWSTR lpszDriver,
                                             LPCWSTR lpszAttributes) {
    FARPROC proc = GetInstallerProc(ConfigDataSourceEntryName);
    if (proc == nullptr) {
        return FALSE;
    }
    return AsProc<ConfigDataSourceProc>(proc)(hwndParent, fRequest, lpszDriver, lpszAttributes);
}

extern "C" RETCODE INSTAPI SQLInstallerErrorW(WORD iError, DWORD* pfErrorCode, LPWSTR lpszErrorMsg,
                                              WORD cbErrorMsgMax, WORD* pcbErrorMsg) {
    FARPROC proc = GetInstallerProc(InstallerErrorEntryName);
    if (proc == nullptr) {
        return SQL_ERROR;
    }
    return AsProc<InstallerErrorProc>(proc)(iError, pfErrorCode, lpszErrorMsg, cbErrorMsgMax,
                                            pcbErrorMsg);
}
