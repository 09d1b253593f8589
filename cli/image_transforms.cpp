// Crops, flips, rotations and area-averaging resizes of RGBA images: what
// `qv3gif edit` does to each frame as shown before it is encoded again.
#include "edit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Copies row by row. The rectangle must lie inside the image, as nothing is checked here;
// EditPixels cuts it to size first. In an image 10 pixels wide, left 2 and top 1 start at pixel
// 12, byte 48.
RgbaImage Crop(const RgbaImage &image, uint32_t left, uint32_t top, uint32_t width,
               uint32_t height) {
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&out.pixels[size_t(y) * width * 4],
                    &image.pixels[(size_t(top + y) * image.width + left) * 4], size_t(width) * 4);
    return out;
}

// Each pixel moved to where `place(x, y)` puts it, in an image of
// width x height.
template <typename Place>
RgbaImage Moved(const RgbaImage &image, uint32_t width, uint32_t height, Place place) {
    // `place` must send the source pixels one to one onto the new image. A target that none
    // reaches would stay zero, which is transparent black, and one outside would write past the
    // buffer.
    RgbaImage out;
    out.width = width;
    out.height = height;
    // Widened before multiplying, since the byte count of a large screen does not fit 32 bits.
    out.pixels.resize(size_t(width) * height * 4);
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const auto [toX, toY] = place(x, y);
            std::memcpy(&out.pixels[(size_t(toY) * width + toX) * 4],
                        &image.pixels[(size_t(y) * image.width + x) * 4], 4);
        }
    return out;
}

// sRGB values and linear light, both ways.
float ToLinear(uint8_t value) {
    // The sRGB curve: a straight piece near black and a power above it. The byte 128 comes out as
    // about 0.216, not 0.5, which is why averages differ in linear light.
    const float v = value / 255.0f;
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
uint8_t FromLinear(float v) {
    // Sums of rounded weights can end a hair outside 0 to 1, and the cast to a byte would then
    // wrap.
    v = std::clamp(v, 0.0f, 1.0f);
    const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

// For each pixel of a row or column of `to` pixels over `from`: the
// source pixels it covers and how much of each.
struct Coverage {
    // The weights belong to a run of neighbouring pixels, so the first index and the list say it
    // all.
    uint32_t first;
    std::vector<float> weights; // of pixels first, first + 1, ...; they add up to 1
};
// Shrinking 5 pixels to 2 gives a scale of 2.5. The first covers 0 to 2.5, so pixels 0, 1 and 2
// weigh 0.4, 0.4 and 0.2; the second starts at pixel 2 with 0.2, then 0.4 and 0.4. Both sizes must
// be at least 1, because of the division and of from - 1.
std::vector<Coverage> Coverages(uint32_t from, uint32_t to) {
    std::vector<Coverage> coverages(to);
    const double scale = double(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
        const double start = i * scale, end = (i + 1) * scale;
        const uint32_t first = uint32_t(start);
        // The end is exclusive, hence ceil less 1: an end of exactly 5 stops at pixel 4. The min
        // holds the last index inside the source if rounding pushes the end a little past it.
        const uint32_t last = std::min(from - 1, uint32_t(std::ceil(end)) - 1);
        Coverage &coverage = coverages[i];
        coverage.first = first;
        for (uint32_t p = first; p <= last; ++p) {
            const double covered = std::min<double>(end, p + 1) - std::max<double>(start, p);
            coverage.weights.push_back(float(std::max(0.0, covered) / scale));
        }
    }
    return coverages;
}

} // namespace

// Works in two passes over floats: source rows to the new width, then columns to the new height.
// That costs a sum of both coverages for each pixel instead of their product.
RgbaImage Resize(const RgbaImage &image, uint32_t width, uint32_t height, bool linearLight) {
    // Colors weighted by alpha, so that a transparent pixel lends none.
    float lookup[256];
    // A byte has only 256 values, so the power function runs once for each of them instead of once
    // per channel of the image.
    for (int v = 0; v < 256; ++v) lookup[v] = linearLight ? ToLinear(uint8_t(v)) : v / 255.0f;
    const size_t pixels = size_t(image.width) * image.height;
    std::vector<float> source(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        const float alpha = image.pixels[i * 4 + 3] / 255.0f;
        // Alpha is a plain share and does not pass through the color curve.
        for (int c = 0; c < 3; ++c) source[i * 4 + c] = lookup[image.pixels[i * 4 + c]] * alpha;
        source[i * 4 + 3] = alpha;
    }
    // Across, then down.
    const std::vector<Coverage> across = Coverages(image.width, width);
    const std::vector<Coverage> down = Coverages(image.height, height);
    // Between the passes the image has the new width and still the old height.
    std::vector<float> rows(size_t(width) * image.height * 4, 0.0f);
    for (uint32_t y = 0; y < image.height; ++y) {
        const float *in = &source[size_t(y) * image.width * 4];
        float *out = &rows[size_t(y) * width * 4];
        for (uint32_t x = 0; x < width; ++x)
            for (size_t w = 0; w < across[x].weights.size(); ++w) {
                const float weight = across[x].weights[w];
                const float *p = in + size_t(across[x].first + w) * 4;
                for (int c = 0; c < 4; ++c) out[x * 4 + c] += p[c] * weight;
            }
    }
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t(width) * height * 4);
    std::vector<float> sum(size_t(width) * 4);
    for (uint32_t y = 0; y < height; ++y) {
        // sum gathers one output row from all the source rows it covers, so it has to start from
        // zero each time.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (size_t w = 0; w < down[y].weights.size(); ++w) {
            const float weight = down[y].weights[w];
            const float *row = &rows[size_t(down[y].first + w) * width * 4];
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += row[i] * weight;
        }
        uint8_t *into = &out.pixels[size_t(y) * width * 4];
        for (uint32_t x = 0; x < width; ++x) {
            const float alpha = sum[x * 4 + 3];
            for (int c = 0; c < 3; ++c) {
                // Dividing by the summed alpha undoes the weighting. Opaque red averaged with a
                // transparent blue pixel sums to red 0.5 and alpha 0.5, so the result is full red
                // with alpha 128, without a blue tinge. With no alpha at all the color is written
                // as black.
                const float value = alpha > 0 ? sum[x * 4 + c] / alpha : 0.0f;
                into[x * 4 + c] = linearLight
                                      ? FromLinear(value)
                                      : uint8_t(std::lround(std::clamp(value, 0.0f, 1.0f) * 255));
            }
            into[x * 4 + 3] = uint8_t(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255));
        }
    }
    return out;
}

// Works out the size without touching pixels. Its order, crop, then turn, then resize, must stay
// that of EditPixels, or the announced screen and the images would differ. Flips and a turn by 180
// keep the size and are not looked at.
bool EditedSize(const PixelEdits &edits, uint32_t width, uint32_t height, uint32_t &outWidth,
                uint32_t &outHeight, std::string &error) {
    if (edits.crop) {
        // Must precede the subtractions below, which are unsigned and would wrap. A crop that
        // starts inside but reaches too far is cut: on a screen 100 wide, left 80 and width 50
        // leave 20.
        if (edits.cropLeft >= width || edits.cropTop >= height) {
            error = "--crop starts past the screen of " + std::to_string(width) + " x " +
                    std::to_string(height);
            return false;
        }
        width = std::min(edits.cropWidth, width - edits.cropLeft);
        height = std::min(edits.cropHeight, height - edits.cropTop);
    }
    if (edits.rotate == 90 || edits.rotate == 270) std::swap(width, height);
    if (edits.resize) {
        uint32_t w = edits.resizeWidth, h = edits.resizeHeight;
        // A side of 0 is derived from the other one in proportion, rounded to nearest and at least
        // 1. From 300 x 200 with a height of 50, (300 * 50 + 100) / 200 gives a width of 75.
        if (w == 0)
            w = uint32_t(std::max<uint64_t>(1, (uint64_t(width) * h + height / 2) / height));
        if (h == 0) h = uint32_t(std::max<uint64_t>(1, (uint64_t(height) * w + width / 2) / width));
        if (w > 65535 || h > 65535) {
            error = "--resize gives a screen of " + std::to_string(w) + " x " + std::to_string(h) +
                    ", and a GIF's is at most 65535 x 65535";
            return false;
        }
        width = w;
        height = h;
    }
    outWidth = width;
    outHeight = height;
    return width != 0 && height != 0;
}

// The image is taken by value and replaced step by step. The crop must start inside it, which
// EditedSize checks and this method does not.
RgbaImage EditPixels(const PixelEdits &edits, RgbaImage image) {
    if (edits.crop) {
        const uint32_t width = std::min(edits.cropWidth, image.width - edits.cropLeft);
        const uint32_t height = std::min(edits.cropHeight, image.height - edits.cropTop);
        image = Crop(image, edits.cropLeft, edits.cropTop, width, height);
    }
    // Read after the crop. The flips keep this size, so the lambdas of the turns can still use it
    // as the size before the turn.
    const uint32_t w = image.width, h = image.height;
    if (edits.flipHorizontal)
        image = Moved(image, w, h, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, y); });
    if (edits.flipVertical)
        image = Moved(image, w, h, [&](uint32_t x, uint32_t y) { return std::pair(x, h - 1 - y); });
    // Turns are clockwise and swap the sides for 90 and 270. At 90, the top left pixel of a 3 x 2
    // image goes to (1, 0), the top right corner of the 2 x 3 result; at 270 it goes to (0, 2),
    // the bottom left.
    if (edits.rotate == 90)
        image = Moved(image, h, w, [&](uint32_t x, uint32_t y) { return std::pair(h - 1 - y, x); });
    else if (edits.rotate == 180)
        image = Moved(image, w, h,
                      [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, h - 1 - y); });
    else if (edits.rotate == 270)
        image = Moved(image, h, w, [&](uint32_t x, uint32_t y) { return std::pair(y, w - 1 - x); });
    if (edits.resize) {
        uint32_t width = 0, height = 0;
        std::string unused;
        // Only the resize fields are passed on, because the image is already cropped and turned
        // and a full set would count those steps twice.
        PixelEdits sizeOnly;
        sizeOnly.resize = true;
        sizeOnly.resizeWidth = edits.resizeWidth;
        sizeOnly.resizeHeight = edits.resizeHeight;
        // An unchanged size skips the resampling, so those pixels keep their exact bytes.
        if (EditedSize(sizeOnly, image.width, image.height, width, height, unused) &&
            (width != image.width || height != image.height))
            image = Resize(image, width, height, edits.linearLight);
    }
    return image;
}
