// The Win32 surface that the launcher and the installer binding are written
// against. On Windows it is the system's own; on Linux the -posix files of
// this folder stand in for the few calls used, one concern to a file. What
// the two systems name differently has a -win32 and a -posix file.
#pragma once

#ifdef _WIN32

#include <windows.h>
// RETCODE, SQL_SUCCESS and friends, and ODBC_ADD_DSN.
#include <odbcinst.h>

#else

#include <cstdint>

#define WINAPI
#define INSTAPI
// u"" literals are the 16-bit text that unixODBC's wide entries take.
#define TEXT(quote) u##quote

typedef int BOOL;
typedef std::uint16_t WORD;
// 32-bit on every target: unixODBC's DWORD is an unsigned int on LP64.
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef char16_t WCHAR;
typedef char CHAR;
typedef short RETCODE;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* HWND;
typedef void* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void (*FARPROC)();

#define FALSE 0
#define TRUE 1
#define MAX_PATH 260
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define SW_SHOWDEFAULT 10

#define SQL_SUCCESS 0
#define SQL_SUCCESS_WITH_INFO 1
#define SQL_NO_DATA 100
#define SQL_ERROR (-1)
#define ODBC_ADD_DSN 1

FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The program's entry. Windows's runtime calls it; on Linux the launcher's own
// main does, and exits with its result.
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

#endif

// Loads a library that ships with the operating system from the place where
// the system keeps it, never from the program's folder or the current folder,
// where a planted file of the same name would otherwise be found first.
// Returns an empty handle when that fails for any reason.
HMODULE LoadSystemLibrary(LPCSTR fileName);

// The binding's notice when the installer library cannot be loaded: it names
// the library as this system calls it (installer-library-*.cpp).
extern const WCHAR MissingLibraryText[];
