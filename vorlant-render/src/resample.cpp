#include "vorlant_render/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace vorlant_render::render {

namespace {

constexpr double kSupport = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < kSupport ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output index the first source index and the normalised weights
// of its window. The window of output pixel i is centred on its centre in
// source coordinates, (i + 0.5)·scale, and reaches three filter widths to
// each side; the filter is stretched by the scale when shrinking.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output index
    std::uint32_t stride = 0;
};

Taps taps(std::uint32_t in_size, std::uint32_t out_size) {
    const double scale = double(in_size) / double(out_size);
    const double stretch = std::max(scale, 1.0);
    const double support = kSupport * stretch;
    Taps t;
    t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(std::size_t{out_size} * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(std::floor(centre - support + 0.5), 0.0));
        const auto hi = static_cast<std::int64_t>(std::min(std::floor(centre + support + 0.5), double(in_size)));
        const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi - lo, 0, t.stride));
        double sum = 0.0;
        for (std::uint32_t k = 0; k < n; ++k) {
            w[k] = lanczos3((double(lo + k) - centre + 0.5) / stretch);
            sum += w[k];
        }
        t.first[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = n;
        for (std::uint32_t k = 0; k < n; ++k) {
            t.weights[std::size_t{i} * t.stride + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
        }
    }
    return t;
}

std::uint8_t to_byte(float v) {
    const float r = std::round(v);
    return static_cast<std::uint8_t>(r <= 0.0f ? 0.0f : r >= 255.0f ? 255.0f : r);
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    if (source.width() == width && source.height() == height) return source;
    RgbaImage out(width, height);
    if (width == 0 || height == 0 || source.width() == 0 || source.height() == 0) return out;
    const std::size_t in_row = std::size_t{source.width()} * 4;
    const std::uint8_t* src = source.bytes().data();

    // Each output row: a weighted sum of whole source rows, then resampled
    // along the row four channels at a time. One row of sums is held, not
    // the whole vertically resampled image (a 2800 x 1100 one would be
    // 47 MiB of floats per map).
    const Taps vt = taps(source.height(), height);
    const Taps ht = taps(source.width(), width);
    std::vector<float> row(in_row);
    std::uint8_t* dst = out.bytes().data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0.0f);
        const float* wv = vt.weights.data() + std::size_t{y} * vt.stride;
        for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
            const std::uint8_t* s = src + std::size_t{vt.first[y] + k} * in_row;
            const float wk = wv[k];
            for (std::size_t b = 0; b < in_row; ++b) row[b] += wk * static_cast<float>(s[b]);
        }
        std::uint8_t* o = dst + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = ht.weights.data() + std::size_t{x} * ht.stride;
            const float* s = row.data() + std::size_t{ht.first[x]} * 4;
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < ht.count[x]; ++k) {
                for (int c = 0; c < 4; ++c) acc[c] += w[k] * s[std::size_t{k} * 4 + c];
            }
            for (int c = 0; c < 4; ++c) o[std::size_t{x} * 4 + c] = to_byte(acc[c]);
        }
    }
    return out;
}

RgbaImage sharpen_supersampled(const RgbaImage& image) {
    // The border keeps its resampled pixels: cleared to transparent black it
    // would show as a frame round the finished map.
    RgbaImage out = image;
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    if (w < 3 || h < 3) return out;
    const std::size_t stride = std::size_t{w} * 4;
    const std::uint8_t* in = image.bytes().data();
    std::uint8_t* o = out.bytes().data();
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* c = in + y * stride;
        for (std::size_t b = 4; b + 4 < stride; ++b) {
            // Summed in this order in single precision: a flat 254 comes out
            // just below 254 and truncates to 253, a flat 255 stays 255.
            float t = -0.22f * static_cast<float>(c[b - stride]);
            t += -0.22f * static_cast<float>(c[b - 4]);
            t += 1.88f * static_cast<float>(c[b]);
            t += -0.22f * static_cast<float>(c[b + 4]);
            t += -0.22f * static_cast<float>(c[b + stride]);
            o[y * stride + b] = static_cast<std::uint8_t>(std::clamp(t, 0.0f, 255.0f));
        }
    }
    return out;
}

}  // namespace vorlant_render::render
