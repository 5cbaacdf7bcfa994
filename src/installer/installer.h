// The ODBC installer's two entries, as the installer itself declares them.
// They are defined by the binding, which reaches the installer library only
// at run time, so the program starts whether or not the library exists.
#pragma once

#include "platform.h"

extern "C" {

BOOL INSTAPI SQLConfigDataSourceW(HWND hwndParent, WORD fRequest, LPCWSTR lpszDriver,
                                  LPCWSTR lpszAttributes);

RETCODE INSTAPI SQLInstallerErrorW(WORD iError, DWORD* pfErrorCode, LPWSTR lpszErrorMsg,
                                   WORD cbErrorMsgMax, WORD* pcbErrorMsg);
}
