// The module's load and unload notifications: nothing to do, since no state
// carries over from one call to the next.
#include "qv3kernel.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
