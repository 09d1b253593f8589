// Hints to the compiler for the hot loops of the codec: a function always
// inlined or never, the branch that is the rule, and a function placed on a
// boundary of 64 bytes.
#ifndef QV3GIF_COMPILER_HINTS_H
#define QV3GIF_COMPILER_HINTS_H

#if defined(__GNUC__)
#define QV3_INLINE inline __attribute__((always_inline))
#define QV3_INLINE_LAMBDA __attribute__((always_inline))
#define QV3_NOINLINE __attribute__((noinline))
#define QV3_LIKELY(x) __builtin_expect(!!(x), 1)
#define QV3_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define QV3_ALIGNED_64 __attribute__((aligned(64)))
#else
#define QV3_INLINE inline
#define QV3_INLINE_LAMBDA
#define QV3_NOINLINE
#define QV3_LIKELY(x) (x)
#define QV3_UNLIKELY(x) (x)
#define QV3_ALIGNED_64
#endif

#endif
