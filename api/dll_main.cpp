// The module's load and unload notifications: nothing to do. The module's
// state lives in its two contexts, which every call resets before use; what
// carries over between calls (the writer's step caches and progress step)
// is described where it is declared, and needs no setting up or tearing
// down here.
#include "qv3kernel.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
