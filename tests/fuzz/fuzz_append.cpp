// Fuzz target of the append: any bytes as the target file, and a small
// DIB of the input's first bytes appended to it through the save export
// (mode 1). Afterwards nothing is held but the DIB; after a failure the
// target is byte for byte as it was, and after a success it is a whole GIF
// with one frame more than it had. Then the same pixels through the
// lossless append (Qv3GifAppendFrame), with what it promises checked.
#include "dib_builder.h"
#include "fuzz_limits.h"
#include "qv3gif.h"
#include "qv3gif_append.h"
#include "qv3gif_host.h"
#include "qv3kernel_testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadAll(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const std::string path = FuzzOutputPath("fuzz-append");
    // A carried frame that is not this encoder's is decoded and encoded
    // again: a frame of a few bytes can declare 64 MiB of pixels, whose
    // encoding would set the pace of the run. Frames above 1 MiB fail as
    // memory running out would, which the append must survive as well.
    static const bool limited = (LimitGlobalBlockBytes(uint64_t{1} << 20), true);
    (void)limited;
    // The new frame: 1 to 16 pixels square, 4 colors, pixels from the bytes.
    const int width = 1 + data[0] % 16, height = 1 + data[1] % 16;
    const int32_t transparent = data[2] & 1;
    Bytes pixels(size_t(width) * size_t(height));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[i % size] % 4;
    HGLOBAL dib =
        MakeDib(width, height, 8, pixels, {{0, 0, 0}, {0, 0, 60}, {0, 0, 120}, {0, 0, 180}});
    data += 3;
    size -= 3;

    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    // The frames that the target holds are all encoded again (not one of
    // them is this encoder's): a few bytes a frame can declare millions of
    // pixels each. Targets of more than 4 million pixels in all are not
    // appended to, as their cost would be nothing but that encoding.
    uint64_t pixelsInAll = 0, described = 0;
    const Qv3GifFileDescriber describer = {&pixelsInAll, nullptr, nullptr, nullptr,
                                           [](void *context, const Qv3GifFrameDescription *frame) {
                                               *static_cast<uint64_t *>(context) +=
                                                   uint64_t{frame->width} * frame->height;
                                           }};
    Qv3GifDescribeFile(path.c_str(), &describer, &described);
    if (pixelsInAll > (uint64_t{4} << 20)) {
        GlobalFree(dib);
        return 0;
    }
    ImageInfo info = {};
    const bool whole = _QV3GifFileInfo(path.c_str(), 0, &info) == 1;
    const uint16_t framesBefore = info.frameTotal;

    const int32_t before = CountGlobalBlocks();
    const int32_t appended =
        _QV3GifFileSave(path.c_str(), dib, 0, transparent, 0, 0, 0, 1, 5, "fuzz", 1, 0, 0, 0);
    if (CountGlobalBlocks() != before) std::abort(); // nothing held but the DIB
    const std::vector<uint8_t> after = ReadAll(path);
    if (!appended && (after.size() != size || !std::equal(after.begin(), after.end(), data)))
        std::abort(); // a failure leaves the target as it was
    if (appended) {
        ImageInfo again = {};
        if (_QV3GifFileInfo(path.c_str(), 0, &again) != 1) std::abort();
        if (whole && framesBefore < 65535 && again.frameTotal != framesBefore + 1) std::abort();
    }
    GlobalFree(dib);

    // The lossless append of the same pixels to the same target: after a
    // failure the target is as it was; after a success every byte before
    // its trailer is kept but the header's version and screen, and the
    // walk finds one frame more, ending with the file.
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    Qv3GifTrailer trailer = {};
    const bool ends = Qv3GifFindTrailer(path.c_str(), &trailer) == Qv3GifWalkComplete;
    const uint8_t palette[12] = {0, 0, 0, 0, 0, 60, 0, 0, 120, 0, 0, 180};
    Qv3GifFrame frame = {};
    frame.width = uint16_t(width);
    frame.height = uint16_t(height);
    frame.indices = pixels.data();
    frame.palette = palette;
    frame.colors = 4;
    frame.transparent = transparent ? 0 : -1;
    frame.delay = 5;
    frame.disposal = 1;
    Qv3GifAppendReport report = {};
    report.size = sizeof report;
    const int32_t failure = Qv3GifAppendFrame(path.c_str(), &frame, nullptr, &report);
    const std::vector<uint8_t> kept = ReadAll(path);
    if (failure != Qv3GifFailureNone) {
        if (!std::equal(kept.begin(), kept.end(), data, data + size) || report.undoFailed)
            std::abort();
        return 0;
    }
    if (!ends || report.framesBefore != trailer.frames || kept.size() <= trailer.at ||
        !std::equal(data + 10, data + trailer.at, kept.begin() + 10))
        std::abort();
    Qv3GifTrailer grown = {};
    if (Qv3GifFindTrailer(path.c_str(), &grown) != Qv3GifWalkComplete ||
        grown.frames != trailer.frames + 1 || grown.at + 1 != grown.size)
        std::abort();
    return 0;
}
