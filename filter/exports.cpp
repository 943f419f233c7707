// The library's one export, `main`, by its undecorated name.
#include "Module.h"

#if defined(_WIN32)
#include <windows.h>
#endif

SE1_DEFINE_MAIN(calvex::Module)

#if defined(_WIN32)
// Loading and unloading need nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
