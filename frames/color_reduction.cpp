// Colour reduction: a palette of at most 256 colours for an image of more,
// and the image's pixels mapped to it, dithered or not.
//
// The palette is built as Wu's greedy orthogonal bipartition builds it
// (X. Wu, "Efficient Statistical Computations for Optimal Color
// Quantization", Graphics Gems II, 1991): the colours go into a histogram
// of 32 levels a channel, and the box of colours whose split lowers the
// summed squared error the most is split, on the axis and at the plane that
// lower it most, until there are as many boxes as colours; each box's mean
// is an entry. A few rounds of k-means (Lloyd's algorithm) over the
// histogram then move each entry to the mean of the colours nearest to it.
// Distances are squared differences of red, green and blue, as the PSNR
// that judges the result counts them.
#include "frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace frames {
namespace {

constexpr int kLevels = 32; // histogram levels a channel
constexpr int kBins = kLevels * kLevels * kLevels;

int BinOf(int red, int green, int blue) {
    return (red >> 3) * kLevels * kLevels + (green >> 3) * kLevels + (blue >> 3);
}

// The opaque pixels' colours: for each bin its count and the sums of its
// colours and of their squares.
struct Histogram {
    Buffer<double> count, red, green, blue, squares;
    bool Allocate() {
        return count.Allocate(kBins) && red.Allocate(kBins) && green.Allocate(kBins) &&
               blue.Allocate(kBins) && squares.Allocate(kBins);
    }
};

// A box of bins [low, high) on each axis, with its totals.
struct Box {
    int low[3], high[3];
    double count, sum[3], squares;
    double Error() const {
        if (count <= 0) return 0;
        return squares - (sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / count;
    }
};

// Totals of boxes from summed-area tables over the histogram (3-D prefix
// sums), so that any box's totals cost eight look-ups.
class Moments {
  public:
    // False without the memory for the tables.
    bool Make(const Histogram &histogram) {
        const int side = kLevels + 1;
        for (auto *table : {&count_, &red_, &green_, &blue_, &squares_})
            if (!table->Allocate(size_t(side) * side * side)) return false;
        for (int r = 1; r <= kLevels; ++r)
            for (int g = 1; g <= kLevels; ++g)
                for (int b = 1; b <= kLevels; ++b) {
                    const int bin = (r - 1) * kLevels * kLevels + (g - 1) * kLevels + (b - 1);
                    Add(count_, r, g, b, histogram.count[bin]);
                    Add(red_, r, g, b, histogram.red[bin]);
                    Add(green_, r, g, b, histogram.green[bin]);
                    Add(blue_, r, g, b, histogram.blue[bin]);
                    Add(squares_, r, g, b, histogram.squares[bin]);
                }
        return true;
    }
    Box Totals(const int low[3], const int high[3]) const {
        Box box = {{low[0], low[1], low[2]}, {high[0], high[1], high[2]}, 0, {0, 0, 0}, 0};
        box.count = Sum(count_, low, high);
        box.sum[0] = Sum(red_, low, high);
        box.sum[1] = Sum(green_, low, high);
        box.sum[2] = Sum(blue_, low, high);
        box.squares = Sum(squares_, low, high);
        return box;
    }

  private:
    static size_t At(int r, int g, int b) {
        return (size_t(r) * (kLevels + 1) + size_t(g)) * (kLevels + 1) + size_t(b);
    }
    // Inclusion-exclusion: the table holds at (r, g, b) the total of every
    // bin below it on all three axes.
    static void Add(Buffer<double> &table, int r, int g, int b, double value) {
        table[At(r, g, b)] = value + table[At(r - 1, g, b)] + table[At(r, g - 1, b)] +
                             table[At(r, g, b - 1)] - table[At(r - 1, g - 1, b)] -
                             table[At(r - 1, g, b - 1)] - table[At(r, g - 1, b - 1)] +
                             table[At(r - 1, g - 1, b - 1)];
    }
    static double Sum(const Buffer<double> &t, const int lo[3], const int hi[3]) {
        return t[At(hi[0], hi[1], hi[2])] - t[At(lo[0], hi[1], hi[2])] -
               t[At(hi[0], lo[1], hi[2])] - t[At(hi[0], hi[1], lo[2])] +
               t[At(lo[0], lo[1], hi[2])] + t[At(lo[0], hi[1], lo[2])] +
               t[At(hi[0], lo[1], lo[2])] - t[At(lo[0], lo[1], lo[2])];
    }
    Buffer<double> count_, red_, green_, blue_, squares_;
};

// The best split of `box`: the two halves whose errors add up to the least.
// False when the box is a single bin.
bool BestSplit(const Moments &moments, const Box &box, Box &first, Box &second) {
    double best = box.Error();
    bool found = false;
    for (int axis = 0; axis < 3; ++axis) {
        for (int plane = box.low[axis] + 1; plane < box.high[axis]; ++plane) {
            int high[3] = {box.high[0], box.high[1], box.high[2]};
            int low[3] = {box.low[0], box.low[1], box.low[2]};
            high[axis] = plane;
            low[axis] = plane;
            const Box a = moments.Totals(box.low, high), b = moments.Totals(low, box.high);
            if (a.count <= 0 || b.count <= 0) continue;
            const double error = a.Error() + b.Error();
            if (error < best) {
                best = error;
                first = a;
                second = b;
                found = true;
            }
        }
    }
    return found;
}

using Color = std::array<double, 3>;

double Distance(const Color &a, const uint8_t *b) {
    const double dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
}

// At most 256 colors of a palette to be.
struct Centers {
    Color at[256];
    uint32_t count = 0;
    void Push(const Color &color) { at[count++] = color; }
};

// Nearest palette entries, found among the entries sorted by green with
// the search ending where green alone is farther than the best so far.
class NearestColor {
  public:
    NearestColor(const uint8_t (*palette)[3], uint32_t colors) : count_(colors) {
        for (uint32_t i = 0; i < colors; ++i) order_[i] = uint8_t(i);
        std::sort(order_, order_ + colors,
                  [&](uint8_t a, uint8_t b) { return palette[a][1] < palette[b][1]; });
        for (uint32_t i = 0; i < colors; ++i)
            sorted_[i] = {palette[order_[i]][0], palette[order_[i]][1], palette[order_[i]][2]};
    }
    uint8_t Of(const Color &color) const {
        // The first entry of green at least the colour's, then outwards.
        const auto start = std::lower_bound(
            sorted_, sorted_ + count_, color[1],
            [](const std::array<uint8_t, 3> &entry, double green) { return entry[1] < green; });
        const size_t middle = size_t(start - sorted_);
        double best = 1e30;
        size_t found = 0;
        for (size_t up = middle, down = middle; up < count_ || down > 0;) {
            if (up < count_) {
                const double green = sorted_[up][1] - color[1];
                if (green * green >= best) {
                    up = count_;
                } else {
                    const double d = Distance(color, sorted_[up].data());
                    if (d < best) best = d, found = up;
                    ++up;
                }
            }
            if (down > 0) {
                const double green = color[1] - sorted_[down - 1][1];
                if (green * green >= best) {
                    down = 0;
                } else {
                    const double d = Distance(color, sorted_[down - 1].data());
                    if (d < best) best = d, found = down - 1;
                    --down;
                }
            }
        }
        return order_[found];
    }

  private:
    uint32_t count_;
    uint8_t order_[256];
    std::array<uint8_t, 3> sorted_[256];
};

// The colors of an image of few distinct colors, each with its count.
struct ColorCount {
    uint8_t rgb[3];
    double count;
};

// The palette of such an image by the same greedy rule on its colors
// themselves (a histogram's bins would merge colors that differ only in
// their low bits): the set whose best split along an axis lowers the
// summed squared error most is split, until there are `wanted` sets; each
// set's mean is an entry. The colors are sorted in place.
void SplitColorSets(ColorCount *colors, size_t size, uint32_t wanted, Centers &centers) {
    struct Set {
        size_t begin, end;
        double gain;
        int axis;
        size_t at; // the split: [begin, at) and [at, end) sorted on `axis`
    };
    const auto sortOn = [&](const Set &set, int axis) {
        std::sort(
            colors + set.begin, colors + set.end,
            [axis](const ColorCount &a, const ColorCount &b) { return a.rgb[axis] < b.rgb[axis]; });
    };
    const auto squaresOf = [](const ColorCount &c) {
        return (double(c.rgb[0]) * c.rgb[0] + double(c.rgb[1]) * c.rgb[1] +
                double(c.rgb[2]) * c.rgb[2]) *
               c.count;
    };
    // The error of a part: its sum of squares less its sum squared over
    // its count.
    const auto error = [](double n, const double s[3], double q) {
        return n <= 0 ? 0 : q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / n;
    };
    const auto plan = [&](Set &set) {
        set.gain = 0;
        for (int axis = 0; axis < 3; ++axis) {
            sortOn(set, axis);
            double count = 0, sum[3] = {0, 0, 0}, squares = 0;
            for (size_t i = set.begin; i < set.end; ++i) {
                count += colors[i].count;
                for (int k = 0; k < 3; ++k) sum[k] += colors[i].rgb[k] * colors[i].count;
                squares += squaresOf(colors[i]);
            }
            const double whole = error(count, sum, squares);
            double partCount = 0, partSum[3] = {0, 0, 0}, partSquares = 0;
            for (size_t i = set.begin; i + 1 < set.end; ++i) {
                partCount += colors[i].count;
                for (int k = 0; k < 3; ++k) partSum[k] += colors[i].rgb[k] * colors[i].count;
                partSquares += squaresOf(colors[i]);
                if (colors[i + 1].rgb[axis] == colors[i].rgb[axis]) continue;
                const double rest[3] = {sum[0] - partSum[0], sum[1] - partSum[1],
                                        sum[2] - partSum[2]};
                const double gain = whole - error(partCount, partSum, partSquares) -
                                    error(count - partCount, rest, squares - partSquares);
                if (gain > set.gain) {
                    set.gain = gain;
                    set.axis = axis;
                    set.at = i + 1;
                }
            }
        }
        // Sorted again on the axis of the best split, so that `at` holds.
        if (set.gain > 0) sortOn(set, set.axis);
    };
    Set sets[256] = {{0, size, 0, 0, 0}};
    uint32_t count = 1;
    plan(sets[0]);
    while (count < wanted) {
        Set *const best = std::max_element(
            sets, sets + count, [](const Set &a, const Set &b) { return a.gain < b.gain; });
        if (best->gain <= 0) break;
        Set second = {best->at, best->end, 0, 0, 0};
        best->end = best->at;
        plan(*best);
        plan(second);
        sets[count++] = second;
    }
    centers.count = 0;
    for (uint32_t s = 0; s < count; ++s) {
        double weight = 0, sum[3] = {0, 0, 0};
        for (size_t i = sets[s].begin; i < sets[s].end; ++i) {
            weight += colors[i].count;
            for (int k = 0; k < 3; ++k) sum[k] += colors[i].rgb[k] * colors[i].count;
        }
        if (weight > 0) centers.Push({sum[0] / weight, sum[1] / weight, sum[2] / weight});
    }
}

uint8_t Clamp(double value) {
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : std::lround(value));
}

// The entries of Wu's bipartition of `histogram` into `wanted` boxes, the
// box whose split gains most split first: each box's mean. False without
// the memory.
bool WuCenters(const Histogram &histogram, uint32_t wanted, Centers &centers) {
    Moments moments;
    if (!moments.Make(histogram)) return false;
    const int zero[3] = {0, 0, 0}, all[3] = {kLevels, kLevels, kLevels};
    // One box more than the most there can be: a split makes two of one.
    Box boxes[257] = {moments.Totals(zero, all)};
    double gain[257];
    std::array<Box, 2> halves[257];
    uint32_t count = 1, considered = 0;
    const auto consider = [&](const Box &box) {
        std::array<Box, 2> split;
        gain[considered] = BestSplit(moments, box, split[0], split[1])
                               ? box.Error() - split[0].Error() - split[1].Error()
                               : -1;
        halves[considered++] = split;
    };
    if (boxes[0].count > 0) consider(boxes[0]);
    while (count < wanted && considered > 0) {
        const uint32_t best = uint32_t(std::max_element(gain, gain + considered) - gain);
        if (gain[best] <= 0) break;
        const std::array<Box, 2> split = halves[best];
        std::copy(gain + best + 1, gain + considered, gain + best);
        std::copy(halves + best + 1, halves + considered, halves + best);
        std::copy(boxes + best + 1, boxes + count, boxes + best);
        --considered;
        boxes[count - 1] = split[0];
        boxes[count++] = split[1];
        consider(split[0]);
        consider(split[1]);
    }
    centers.count = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (boxes[i].count > 0)
            centers.Push({boxes[i].sum[0] / boxes[i].count, boxes[i].sum[1] / boxes[i].count,
                          boxes[i].sum[2] / boxes[i].count});
    return true;
}

// The opaque colors of an image while they are few: an open-addressing
// table of colors and their counts, of twice as many places as it holds.
class ColorCounts {
  public:
    static constexpr size_t kFew = 32768;
    bool Allocate() { return keys_.Allocate(kPlaces) && counts_.Allocate(kPlaces); }
    // Counts `rgb` once more: false once there are more than kFew colors.
    bool Add(uint32_t rgb) {
        const uint32_t key = rgb | kUsed;
        uint32_t place = (rgb * 0x9E3779B1u) >> (32 - kPlaceBits);
        while (keys_[place] != 0 && keys_[place] != key) place = (place + 1) & (kPlaces - 1);
        if (keys_[place] == 0) {
            keys_[place] = key;
            ++size_;
        }
        ++counts_[place];
        return size_ <= kFew;
    }
    size_t Size() const { return size_; }
    // The colors counted, into `into`, of Size() items.
    void Colors(ColorCount *into) const {
        for (size_t place = 0, n = 0; place < kPlaces; ++place)
            if (keys_[place] != 0)
                into[n++] = {{uint8_t(keys_[place] >> 16), uint8_t(keys_[place] >> 8),
                              uint8_t(keys_[place])},
                             double(counts_[place])};
    }

  private:
    static constexpr uint32_t kUsed = 1u << 24, kPlaceBits = 16, kPlaces = 1u << kPlaceBits;
    Buffer<uint32_t> keys_, counts_;
    size_t size_ = 0;
};

} // namespace

bool ReduceColors(const uint8_t *rgba, uint32_t width, uint32_t height, const Reduction &how,
                  uint8_t *indices, Palette &palette) {
    const size_t pixels = size_t(width) * height;
    const auto transparentAt = [&](size_t i) { return rgba[4 * i + 3] < how.alphaThreshold; };
    const auto rgbAt = [&](size_t i) {
        return uint32_t(rgba[4 * i]) << 16 | uint32_t(rgba[4 * i + 1]) << 8 | rgba[4 * i + 2];
    };

    // The distinct colors, while they are few: an image of few is split on
    // its colors themselves, one of many on a histogram of them.
    bool anyTransparent = false, many = false;
    ColorCounts counts;
    if (!counts.Allocate()) return false;
    for (size_t i = 0; i < pixels; ++i) {
        if (transparentAt(i)) {
            anyTransparent = true;
        } else if (!many) {
            many = !counts.Add(rgbAt(i));
        }
    }
    const uint32_t wanted = std::clamp<uint32_t>(how.colors, 2, 256) - (anyTransparent ? 1 : 0);
    Buffer<ColorCount> distinct, split;
    Histogram histogram;
    Centers centers;
    if (!many) {
        if (!distinct.Allocate(counts.Size()) || !split.Allocate(counts.Size())) return false;
        counts.Colors(distinct.data());
        // In one order whatever the table's, so that the palette is too.
        std::sort(distinct.data(), distinct.data() + distinct.size(),
                  [](const ColorCount &a, const ColorCount &b) {
                      return std::memcmp(a.rgb, b.rgb, 3) < 0;
                  });
        std::copy(distinct.data(), distinct.data() + distinct.size(), split.data());
        SplitColorSets(split.data(), split.size(), wanted, centers);
    } else {
        if (!histogram.Allocate()) return false;
        for (size_t i = 0; i < pixels; ++i) {
            if (transparentAt(i)) continue;
            const uint8_t *p = rgba + 4 * i;
            const int bin = BinOf(p[0], p[1], p[2]);
            histogram.count[bin] += 1;
            histogram.red[bin] += p[0];
            histogram.green[bin] += p[1];
            histogram.blue[bin] += p[2];
            histogram.squares[bin] +=
                double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2];
        }
        if (!WuCenters(histogram, wanted, centers)) return false;
    }

    // Lloyd's rounds over the colors (or the bins, each its colors' mean),
    // each of its weight.
    for (int round = 0; round < 4 && centers.count > 0; ++round) {
        uint8_t entries[256][3];
        for (uint32_t i = 0; i < centers.count; ++i)
            for (int c = 0; c < 3; ++c) entries[i][c] = Clamp(centers.at[i][c]);
        const NearestColor nearest(entries, centers.count);
        double weight[256] = {}, sum[3 * 256] = {};
        const auto take = [&](const Color &color, double count) {
            const uint8_t entry = nearest.Of(color);
            weight[entry] += count;
            for (int c = 0; c < 3; ++c) sum[3 * entry + c] += color[c] * count;
        };
        if (!many) {
            for (size_t i = 0; i < distinct.size(); ++i) {
                const ColorCount &c = distinct[i];
                take({double(c.rgb[0]), double(c.rgb[1]), double(c.rgb[2])}, c.count);
            }
        } else {
            for (int bin = 0; bin < kBins; ++bin) {
                const double count = histogram.count[bin];
                if (count > 0)
                    take({histogram.red[bin] / count, histogram.green[bin] / count,
                          histogram.blue[bin] / count},
                         count);
            }
        }
        for (uint32_t i = 0; i < centers.count; ++i)
            if (weight[i] > 0)
                centers.at[i] = {sum[3 * i] / weight[i], sum[3 * i + 1] / weight[i],
                                 sum[3 * i + 2] / weight[i]};
    }

    palette.colors = 0;
    palette.transparent = -1;
    for (uint32_t i = 0; i < centers.count; ++i, ++palette.colors)
        for (int c = 0; c < 3; ++c) palette.rgb[i][c] = Clamp(centers.at[i][c]);
    if (palette.colors == 0) {
        std::memset(palette.rgb[0], 0, 3);
        palette.colors = 1;
    }
    const NearestColor nearest(palette.rgb, palette.colors);
    uint8_t transparentEntry = 0;
    if (anyTransparent) {
        // One entry more, of a colour that no other entry has.
        uint32_t unused = 0;
        const auto taken = [&](uint32_t rgb) {
            for (uint32_t i = 0; i < palette.colors; ++i) {
                const uint8_t *c = palette.rgb[i];
                if ((uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]) == rgb) return true;
            }
            return false;
        };
        while (taken(unused)) ++unused;
        transparentEntry = uint8_t(palette.colors++);
        palette.rgb[transparentEntry][0] = uint8_t(unused >> 16);
        palette.rgb[transparentEntry][1] = uint8_t(unused >> 8);
        palette.rgb[transparentEntry][2] = uint8_t(unused);
        palette.transparent = transparentEntry;
    }

    // The pixels: each the nearest entry to its colour, or, dithered, to its
    // colour with the errors that Floyd and Steinberg's weights carry over
    // from the pixels mapped before it, rows in alternating directions.
    if (!how.dither) {
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t *p = rgba + 4 * i;
            indices[i] = transparentAt(i) ? transparentEntry
                                          : nearest.Of({double(p[0]), double(p[1]), double(p[2])});
        }
    } else {
        Buffer<Color> errors, next;
        if (!errors.Allocate(size_t(width) + 2) || !next.Allocate(size_t(width) + 2)) return false;
        for (uint32_t y = 0; y < height; ++y) {
            const bool leftward = y % 2 == 1;
            std::fill(next.data(), next.data() + next.size(), Color{0, 0, 0});
            for (uint32_t step = 0; step < width; ++step) {
                const uint32_t x = leftward ? width - 1 - step : step;
                const size_t i = size_t(y) * width + x;
                if (transparentAt(i)) {
                    indices[i] = transparentEntry;
                    continue;
                }
                const uint8_t *p = rgba + 4 * i;
                Color wish;
                for (int c = 0; c < 3; ++c)
                    wish[c] = std::clamp(p[c] + errors[x + 1][c], 0.0, 255.0);
                const uint8_t entry = nearest.Of(wish);
                indices[i] = entry;
                const int ahead = leftward ? -1 : 1;
                for (int c = 0; c < 3; ++c) {
                    const double e = wish[c] - palette.rgb[entry][c];
                    errors[size_t(int(x) + 1 + ahead)][c] += e * 7 / 16;
                    next[size_t(int(x) + 1 - ahead)][c] += e * 3 / 16;
                    next[x + 1][c] += e * 5 / 16;
                    next[size_t(int(x) + 1 + ahead)][c] += e * 1 / 16;
                }
            }
            errors.Swap(next);
        }
    }
    return true;
}

} // namespace frames
