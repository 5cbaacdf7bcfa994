#include "launcher.h"

#include "installer.h"

namespace {

constexpr WCHAR DriverName[] = TEXT("FennelQuarry Salesforce ODBC Driver Commercial");
constexpr WCHAR FailureNoticePrefix[] = TEXT("Could not open FennelQuarry DSN setup.\n\n");
constexpr WCHAR FailureNoticeTitle[] = TEXT("FennelQuarry DSN Setup");
constexpr WCHAR FallbackErrorText[] = TEXT("ODBC installer did not provide an error message.");

constexpr WORD ErrorTextCapacity = 1024;

}  // namespace

WideString GetInstallerErrorText() {
    DWORD errorCode = 0;
    WCHAR text[ErrorTextCapacity] = {};
    WORD length = 0;
    RETCODE result = SQLInstallerErrorW(1, &errorCode, text, ErrorTextCapacity, &length);
    if (result != SQL_SUCCESS && result != SQL_SUCCESS_WITH_INFO) {
        return FallbackErrorText;
    }
    // The reported length alone says how much text there is, but it is the
    // installer's word: never read past the buffer on its say-so.
    if (length > ErrorTextCapacity) {
        length = ErrorTextCapacity;
    }
    return WideString(text, length);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // An attribute list with no entries ends in two terminators.
    WCHAR attributes[2] = {0, 0};
    if (SQLConfigDataSourceW(nullptr, ODBC_ADD_DSN, DriverName, attributes)) {
        return 0;
    }
    WideString text = GetInstallerErrorText();
    text.insert(0, FailureNoticePrefix);
    MessageBoxW(nullptr, text.c_str(), FailureNoticeTitle, MB_OK | MB_ICONERROR);
    return 1;
}
