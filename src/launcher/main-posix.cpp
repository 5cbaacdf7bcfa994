// Where the runtime does not call WinMain itself, the program starts here.
#include "launcher.h"

int main() {
    char commandLine[] = "";
    return WinMain(nullptr, nullptr, commandLine, SW_SHOWDEFAULT);
}
