// The ODBC installer library as the notices name it on Linux: unixODBC's, by
// the name that the loader is asked for.
#include "platform.h"

const WCHAR MissingLibraryText[] =
    TEXT("The ODBC installer library (libodbcinst.so.2) is not installed on this system.");
