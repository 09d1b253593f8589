/* Writes a GIF file again as the smallest file that shows the same frames,
 * and says how large it was and is.
 * Usage: optimize_file IN OUT */
#include <qv3gif_optimize.h>

#include <stdio.h>
#include <sys/stat.h>

static long long SizeOf(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: optimize_file IN OUT\n");
        return 2;
    }
    uint32_t kept = 0;
    const int32_t result = Qv3GifOptimizeFile(argv[1], argv[2], &kept);
    if (result != Qv3GifFailureNone) {
        fprintf(stderr, "optimize_file: %s cannot be optimized (failure %d)\n", argv[1], result);
        return 1;
    }
    printf("%lld bytes, now %lld%s\n", SizeOf(argv[1]), SizeOf(argv[2]),
           kept == Qv3GifOptimizeMade ? "" : " (kept as it was)");
    return 0;
}
