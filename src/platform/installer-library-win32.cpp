// The ODBC installer library as the notices name it on Windows.
#include "platform.h"

const WCHAR MissingLibraryText[] =
    TEXT("The ODBC installer DLL (ODBCCP32.DLL) is not installed on this system.");
