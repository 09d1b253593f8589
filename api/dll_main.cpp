// The module's load and unload notifications: nothing to do. The module's
// state lives in its two contexts, which every call resets before use; what
// carries over between calls is described where it is declared and needs no
// setting up or tearing down here: the writer's step caches and progress
// step (write_context.h), the memory of written streams with its process
// key (copied_streams/stream_digest.h), the remembered walk of the last
// file walked (read/walk_memory.h) and the kernel's kept file view.
#include "qv3kernel.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
