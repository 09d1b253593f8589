// The edits that change pixels: the source's frames as shown (a decoder
// handle), each cropped, flipped, rotated or resized, and encoded again
// by an encoder handle as the parts of the screen that change.
#include "edit.h"
#include "qv3gif_decode.h"
#include "qv3gif_edit.h"
#include "qv3gif_encode.h"

#include <map>

namespace {

// Closes a handle as it goes.
struct Decoder {
    Qv3GifDecoder *handle = nullptr;
    ~Decoder() { Qv3GifDecoderClose(handle); }
};
struct Encoder {
    Qv3GifEncoder *handle = nullptr;
    ~Encoder() { Qv3GifEncoderClose(handle); }
};

std::string Reason(int32_t failure, Qv3GifDecoder *decoder, const char *path) {
    Qv3GifFailureDetail detail = {failure, 0, 0, 0};
    if (decoder != nullptr) Qv3GifDecoderFailure(decoder, &detail);
    return FailureWords(detail, path);
}

// Whether `next` shows a pixel transparent where `shown` does not: a
// frame drawn over `shown` cannot, so the screen must be cleared first.
bool ClearsPixels(const RgbaImage &shown, const RgbaImage &next) {
    for (size_t i = 3; i < shown.pixels.size(); i += 4)
        if (next.pixels[i] < 128 && shown.pixels[i] >= 128) return true;
    return false;
}

} // namespace

bool EncodeEditedFrames(const std::vector<uint8_t> &source, const EditPlan &plan,
                        const PixelEdits &edits, uint64_t maxPixels, std::vector<uint8_t> &out,
                        std::string &error) {
    const char *name = "the source";
    Decoder decoder;
    const Qv3GifDecodeOptions options = {sizeof options, 0, maxPixels, nullptr, nullptr};
    int32_t result =
        Qv3GifDecoderOpenMemory(source.data(), source.size(), &options, &decoder.handle);
    if (result != Qv3GifFailureNone) {
        error = Reason(result, nullptr, name);
        return false;
    }
    Qv3GifScreen screen = {};
    uint32_t width = 0, height = 0, outWidth = 0, outHeight = 0;
    Qv3GifDecoderScreen(decoder.handle, &screen);
    Qv3GifDecoderShownSize(decoder.handle, &width, &height);
    if (!EditedSize(edits, width, height, outWidth, outHeight, error)) {
        if (error.empty()) error = "nothing of the screen would be left";
        return false;
    }
    // A resize can make a screen of many more pixels than the source's:
    // it counts against the limit before a frame of it is made.
    if (const uint64_t pixels = uint64_t(outWidth) * outHeight;
        maxPixels != 0 && pixels > maxPixels) {
        error = "the edited screen of " + std::to_string(outWidth) + " x " +
                std::to_string(outHeight) + " has " + PixelLimitText(pixels, maxPixels);
        return false;
    }
    std::vector<std::string> comments;
    if (!plan.dropComments) {
        uint32_t count = 0;
        Qv3GifDecoderCommentCount(decoder.handle, &count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *text = nullptr;
            uint32_t length = 0;
            Qv3GifDecoderComment(decoder.handle, i, &text, &length);
            comments.emplace_back(reinterpret_cast<const char *>(text), length);
        }
    }
    comments.insert(comments.end(), plan.comments.begin(), plan.comments.end());

    // The frames wanted, each edited once, however often it is written.
    std::map<uint32_t, RgbaImage> edited;
    std::map<uint32_t, uint16_t> delays;
    for (uint32_t frame : plan.frames) edited[frame];
    const uint32_t lastWanted = edited.rbegin()->first;
    for (uint32_t index = 0; index <= lastWanted; ++index) {
        Qv3GifFrame frame = {};
        const uint8_t *rgba = nullptr;
        result = Qv3GifDecoderNextComposed(decoder.handle, &frame, &rgba);
        if (result != Qv3GifFailureNone) {
            error = result == Qv3GifEndOfFrames ? "it has only " + std::to_string(index) + " frames"
                                                : Reason(result, decoder.handle, name);
            return false;
        }
        delays[index] = frame.delay;
        const auto wanted = edited.find(index);
        if (wanted == edited.end()) continue;
        RgbaImage image;
        image.width = width;
        image.height = height;
        image.pixels.assign(rgba, rgba + size_t(width) * height * 4);
        wanted->second = EditPixels(edits, std::move(image));
    }

    Qv3GifEncodeOptions encode = {};
    encode.size = sizeof encode;
    encode.loopCount = plan.loop == -2 ? screen.loopCount : plan.loop;
    encode.reduction = ReductionOf(plan.reduction);
    Encoder encoder;
    result = Qv3GifEncoderToMemory(outWidth, outHeight, &encode, &encoder.handle);
    for (size_t k = 0; k < plan.frames.size() && result == Qv3GifFailureNone; ++k) {
        const RgbaImage &image = edited[plan.frames[k]];
        // A frame before one that shows transparent pixels over it clears
        // the screen after it.
        const bool clears =
            k + 1 < plan.frames.size() && ClearsPixels(image, edited[plan.frames[k + 1]]);
        const int32_t delay =
            k < plan.delays.size() && plan.delays[k] >= 0 ? plan.delays[k] : delays[plan.frames[k]];
        const Qv3GifRgbaFrame frame = {
            image.width, image.height, 4, 0, 0, uint16_t(delay), uint8_t(clears ? 2 : 1), 0};
        result = Qv3GifEncoderAddRgba(encoder.handle, image.pixels.data(), image.width * 4, &frame);
    }
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    if (result == Qv3GifFailureNone) result = Qv3GifEncoderFinish(encoder.handle, &bytes, &length);
    if (result != Qv3GifFailureNone) {
        Qv3GifFailureDetail detail = {};
        Qv3GifEncoderFailure(encoder.handle, &detail);
        error = FailureWords(detail, "the new file");
        return false;
    }
    if (comments.empty()) {
        out.assign(bytes, bytes + length);
        return true;
    }
    // The comments go in as an edit of the file made.
    std::vector<const char *> texts;
    for (const std::string &comment : comments) texts.push_back(comment.c_str());
    Qv3GifEdit edit = {};
    edit.size = sizeof edit;
    edit.comments = texts.data();
    edit.commentCount = uint32_t(texts.size());
    Qv3GifEdited made = {};
    Qv3GifFailureDetail detail = {};
    if (Qv3GifEditBytes(bytes, length, &edit, &made, &detail) != Qv3GifFailureNone) {
        error = FailureWords(detail, "the new file");
        return false;
    }
    out.assign(made.bytes, made.bytes + made.length);
    Qv3GifEditedFree(&made);
    return true;
}
