// Image files in: what a file is by its first bytes, and its image as a
// palette DIB by the reader of its kind (a GIF's frame as shown).
#include "qv3gif_decode.h"
#include "tool.h"

#include <cstdio>
#include <cstring>
#include <new>

// Tells a file's kind from its leading bytes and hands the path to the reader of that kind, which
// returns a palette DIB or null with a reason in error. KindOfFile reads the head and leaves the
// decision to KindOfHead; ReadImageFile uses that kind both to choose a reader and to word its
// refusals through KindName. GIF frames are composed here from the decoder, while the other
// formats go to readers of their own. Each test looks at got before it touches the bytes, so a
// short head is never read past its end.
ImageKind KindOfHead(const uint8_t *head, size_t got) {
    // This has to come first: with no bytes the text loop at the end would find nothing wrong and
    // answer Text.
    if (got == 0) return ImageKind::Empty;
    if (got >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0))
        return ImageKind::Gif;
    if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return ImageKind::Png;
    if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return ImageKind::Jpeg;
    // RIFF is a container that other formats share. Bytes 4 to 7 hold a length, so the kind is
    // read at byte 8.
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return ImageKind::Webp;
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') return ImageKind::Bmp;
    // memcmp with a length of 4 is needed because both signatures hold a zero byte, where a string
    // comparison would stop.
    if (got >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0))
        return ImageKind::Tiff;
    // An ISO media file's brand: a photo of a phone's (HEIC) or AVIF.
    if (got >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
        // Only the main brand, at byte 8, is compared. A file of another brand falls through, and
        // the zero byte that starts a small box's length then makes it Unknown in the text loop.
        if (std::memcmp(head + 8, "avif", 4) == 0 || std::memcmp(head + 8, "avis", 4) == 0)
            return ImageKind::Avif;
        for (const char *brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"})
            if (std::memcmp(head + 8, brand, 4) == 0) return ImageKind::Heif;
    }
    if (got >= 5 && std::memcmp(head, "%PDF-", 5) == 0) return ImageKind::Pdf;
    // Text: no control characters but layout ones, any byte from 0x80 (a
    // letter of some encoding); the last character may be cut.
    for (size_t i = 0; i < got; ++i)
        if (head[i] < 0x20 && head[i] != '\t' && head[i] != '\n' && head[i] != '\r' &&
            head[i] != '\f')
            return ImageKind::Unknown;
    // Signatures made of letters, such as GIF89a or %PDF-, pass the text rule too, so Text can
    // only be the answer after all of them were tried.
    return ImageKind::Text;
}

ImageKind KindOfFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ImageKind::Unknown;
    // The signatures need 12 bytes at most; the rest is a sample for the text rule.
    uint8_t head[512];
    const size_t got = std::fread(head, 1, sizeof head, file);
    // The error flag has to be read before fclose. A failed read gives Unknown even if some bytes
    // arrived, so a partial head is not judged.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? ImageKind::Unknown : KindOfHead(head, got);
}

// The names carry their article because callers put them after "it is". Unknown has no name and
// gives an empty string, so callers test for it before they build a sentence.
const char *KindName(ImageKind kind) {
    switch (kind) {
    case ImageKind::Gif:
        return "a GIF file";
    case ImageKind::Png:
        return "a PNG file";
    case ImageKind::Bmp:
        return "a BMP file";
    case ImageKind::Jpeg:
        return "a JPEG file";
    case ImageKind::Webp:
        return "a WebP file";
    case ImageKind::Text:
        return "a text file";
    case ImageKind::Tiff:
        return "a TIFF file";
    case ImageKind::Heif:
        return "a HEIF (HEIC) file";
    case ImageKind::Avif:
        return "an AVIF file";
    case ImageKind::Pdf:
        return "a PDF file";
    case ImageKind::Empty:
        return "an empty file";
    default:
        return "";
    }
}

namespace {

// Frame `index` of a GIF as a viewer shows it: the screen after it, made a
// palette image (exactly where its colors fit, with one transparent entry
// for what nothing covers).
HGLOBAL ReadGifFrame(const std::string &path, int32_t index, uint64_t maxPixels,
                     ImageTransparency &transparency, ColorReduction &how, std::string &error) {
    transparency = {};
    Qv3GifDecodeOptions options = {};
    options.size = sizeof options;
    options.maxPixels = maxPixels;
    Qv3GifDecoder *decoder = nullptr;
    int32_t failure = Qv3GifDecoderOpenFile(path.c_str(), &options, &decoder);
    // Closes the decoder on every way out, exceptions included. It also keeps the decoder open
    // while rgba is turned into a palette image below.
    struct Closer {
        Qv3GifDecoder *decoder;
        ~Closer() { Qv3GifDecoderClose(decoder); }
    } closer{decoder};
    // Starts with the bare failure code, so that FailureWords has something to word when the open
    // left no decoder to ask for more.
    Qv3GifFailureDetail detail = {failure, 0, 0, 0};
    uint32_t width = 0, height = 0;
    if (failure == Qv3GifFailureNone) failure = Qv3GifDecoderShownSize(decoder, &width, &height);
    Qv3GifFrame frame = {};
    const uint8_t *rgba = nullptr;
    int32_t at = 0;
    // A frame may cover only part of the screen and build on those before it, so frames 0 to index
    // are all composed in turn. index must be 0 or more, or nothing is composed and rgba stays
    // null.
    for (; failure == Qv3GifFailureNone && at <= index; ++at)
        failure = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
    // at was raised once more after the call that met the end. For index 5 in a file of 3 frames,
    // the fourth call fails and leaves at as 4, so the last frame is at - 2 = 2; at 1 the first
    // call already failed.
    if (failure == Qv3GifEndOfFrames) {
        error = at == 1 ? "it has no frames"
                        : "it has no frame " + std::to_string(index) + ": its frames are 0 to " +
                              std::to_string(at - 2);
        return nullptr;
    }
    if (failure != Qv3GifFailureNone) {
        if (decoder != nullptr) Qv3GifDecoderFailure(decoder, &detail);
        error = FailureWords(detail, path);
        return nullptr;
    }
    PaletteImage image;
    if (!PaletteOrReduced(rgba, width, height, how, image, transparency, error)) return nullptr;
    return DibFromPaletteImage(image, error);
}

} // namespace

HGLOBAL ReadImageFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                      ColorReduction &how, std::string &error, int32_t frame) {
    transparency = {};
    if (std::string why = NotAFile(path); !why.empty()) {
        error = why;
        return nullptr;
    }
    const ImageKind kind = KindOfFile(path);
    // Checked before any reader runs, because the readers of the other kinds take no frame number
    // and would ignore the option.
    if (frame != 0 && kind != ImageKind::Gif && kind != ImageKind::Webp) {
        error = std::string("--frame picks a frame of an animation, and it is ") +
                (kind == ImageKind::Unknown ? "no GIF or WebP file" : KindName(kind));
        return nullptr;
    }
    // The readers allocate by the size of the image. Running out of memory in one of them becomes
    // an ordinary error here, with a null result.
    try {
        switch (kind) {
        case ImageKind::Gif:
            return ReadGifFrame(path, frame, maxPixels, transparency, how, error);
        case ImageKind::Png:
            return ReadPngFile(path, maxPixels, transparency, how, error);
        case ImageKind::Jpeg:
            return ReadJpegFile(path, maxPixels, transparency, how, error);
        case ImageKind::Webp:
            return ReadWebpFile(path, maxPixels, transparency, how, error, frame);
        case ImageKind::Bmp:
            return ReadBmpFile(path, maxPixels, transparency, how, error);
        case ImageKind::Text:
        case ImageKind::Empty:
        case ImageKind::Tiff:
        case ImageKind::Heif:
        case ImageKind::Avif:
        case ImageKind::Pdf:
            error = std::string("it is ") + KindName(kind) +
                    ", not a PNG, BMP, JPEG, WebP or GIF image";
            return nullptr;
        default:
            // A file that cannot be opened gets the system's reason from
            // the BMP reader, as before; anything else is unknown.
            if (std::FILE *file = std::fopen(path.c_str(), "rb"); file != nullptr) {
                std::fclose(file);
                error = "not a PNG, BMP, JPEG, WebP or GIF file";
                return nullptr;
            }
            // Reached only when the file did not open just now, so this call is made for its error
            // text and not for an image.
            return ReadBmpFile(path, maxPixels, transparency, how, error);
        }
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return nullptr;
    }
}
