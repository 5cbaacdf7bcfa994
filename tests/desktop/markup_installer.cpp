// A stand-in for unixODBC's libodbcinst.so.2 whose error text looks like Pango
// markup, so that the tests can see the dialog show it as it is.
// SQLConfigDataSourceW always fails; SQLInstallerErrorW gives MarkupText, or
// the text of FQ_INSTALLER_TEXT when that is set (ASCII: one byte, one
// character), cut to the caller's buffer as unixODBC cuts it.
//
// Built with BUSY_WITHOUT_CONFIG_DATA_SOURCE it lacks SQLConfigDataSourceW, so
// the program shows its missing-entry notice first, and SQLInstallerErrorW
// works until the test lets it go: it creates the file named by
// FQ_BUSY_MARKER, waits until <name>.go exists (at most BusySeconds) and
// renames the marker to <name>.done. The tests use it to see that a
// dismissed dialog is gone while the program goes on working, however long
// the dialog takes to go.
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
// Past the desktop tests' own deadline: a test that never lets it go has
// failed by then.
constexpr unsigned BusySeconds = 600;

void WorkAWhile() {
    const char* marker = std::getenv("FQ_BUSY_MARKER");
    if (marker == nullptr || *marker == '\0') {
        return;
    }
    FILE* file = std::fopen(marker, "w");
    if (file != nullptr) {
        std::fclose(file);
    }
    const std::string go = std::string(marker) + ".go";
    for (unsigned waited = 0; waited < BusySeconds * 100 && access(go.c_str(), F_OK) != 0;
         ++waited) {
        usleep(10000);
    }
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
