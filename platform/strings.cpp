// The two string helpers of the kernel, over 8-bit characters.
#include "qv3kernel.h"

#include <cstring>

extern "C" {

int lstrcmpA(LPCSTR left, LPCSTR right) {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(left ? left : "");
    const unsigned char *b = reinterpret_cast<const unsigned char *>(right ? right : "");
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return (*a > *b) - (*a < *b);
}

int lstrlenA(LPCSTR text) {
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

} // extern "C"
