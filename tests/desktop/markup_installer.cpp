// A stand-in for unixODBC's libodbcinst.so.2 whose error text looks like Pango
// markup, so that the tests can see the dialog show it as it is.
// SQLConfigDataSourceW always fails; SQLInstallerErrorW gives MarkupText, or
// the text of FQ_INSTALLER_TEXT when that is set (ASCII: one byte, one
// character), cut to the caller's buffer as unixODBC cuts it.
//
// Built with BUSY_WITHOUT_CONFIG_DATA_SOURCE it lacks SQLConfigDataSourceW, so
// the program shows its missing-entry notice first, and SQLInstallerErrorW
// works for a while: it creates the file named by FQ_BUSY_MARKER, waits
// BusySeconds and renames that file to <name>.done. The tests use it to see
// that a dismissed dialog is gone while the program goes on working.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "odbcinst_entries.h"

namespace {

// Balanced tags, an entity, an unclosed tag and a bare ampersand: parsed as
// markup, the first two would lose their tags and the last two would fail.
constexpr char MarkupText[] =
    "<b>bold</b> <span foreground=\"red\">red</span> &amp; <i>open & shut";

#ifdef BUSY_WITHOUT_CONFIG_DATA_SOURCE
constexpr unsigned BusySeconds = 3;

void WorkAWhile() {
    const char* marker = std::getenv("FQ_BUSY_MARKER");
    if (marker == nullptr || *marker == '\0') {
        return;
    }
    FILE* file = std::fopen(marker, "w");
    if (file != nullptr) {
        std::fclose(file);
    }
    sleep(BusySeconds);
    std::rename(marker, (std::string(marker) + ".done").c_str());
}
#endif

}  // namespace

#ifndef BUSY_WITHOUT_CONFIG_DATA_SOURCE
BOOL SQLConfigDataSourceW(HWND, WORD, LPCWSTR, LPCWSTR) { return 0; }
#endif

RETCODE SQLInstallerErrorW(WORD, DWORD* errorCode, LPWSTR message, WORD capacity, WORD* length) {
#ifdef BUSY_WITHOUT_CONFIG_DATA_SOURCE
    WorkAWhile();
#endif
    const char* chosen = std::getenv("FQ_INSTALLER_TEXT");
    std::string text = chosen != nullptr ? chosen : MarkupText;
    WORD textLength = static_cast<WORD>(text.size());
    WORD copied = textLength < capacity ? textLength : capacity;
    for (WORD i = 0; i < copied; ++i) {
        message[i] = static_cast<unsigned char>(text[i]);
    }
    *errorCode = 1;
    *length = textLength;
    return 0;
}
