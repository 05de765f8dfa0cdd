#pragma once
// The animated GIF of a satellite batch: one product's PNGs read back,
// oldest scan first, each quantised to its own colour table and written as a
// looping GIF89a. Also the pieces on their own (PNG reading, the quantiser,
// the encoder) for the benchmark and the tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vorlant_products/common/error.hpp"
#include "vorlant_products/satellite/records.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_products::satellite {

// A frame of at most 256 colours: one palette index per pixel.
struct IndexedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::array<std::uint8_t, 3>> palette;  // 1 to 256 entries
    std::vector<std::uint8_t> indices;                 // width × height
};

// Reads a PNG file as 8-bit RGBA. The header's size is checked before any
// pixel buffer is allocated: frames wider or taller than 65535 pixels (a GIF
// dimension is 16 bits) are refused.
[[nodiscard]] vorlant_base::Result<vorlant_render::RgbaImage, common::ProductsError> read_png_frame(
    const std::filesystem::path& path);

// Median cut over the image's colours, refined by a few rounds of k-means;
// an image of 256 colours or fewer keeps them exactly. Alpha is ignored.
[[nodiscard]] IndexedFrame quantize_frame(const vorlant_render::RgbaImage& image);

// GIF89a writer: logical screen of the first frame, endless looping, each
// frame with a local colour table, restore-to-background disposal and a
// delay in hundredths of a second.
class GifEncoder {
public:
    GifEncoder(std::uint16_t width, std::uint16_t height);
    void add_frame(const IndexedFrame& frame, std::uint16_t delay_cs);
    // The bytes made since the last take (so a file can grow frame by frame).
    [[nodiscard]] std::vector<std::uint8_t> take();
    // The trailer; the encoder takes no frames after it.
    void finish();

private:
    std::vector<std::uint8_t> out_;
};

// max(delay_ms, 20) / 10 hundredths, at most 65535.
[[nodiscard]] std::uint16_t gif_delay_cs(std::uint32_t delay_ms);

// The batch's sequence: the artifacts of the first artifact's product, sorted
// by scan time (stable), written to `path` (parents created).
[[nodiscard]] vorlant_base::Result<std::filesystem::path, common::ProductsError> write_sequence_gif(
    const std::vector<GoesSatelliteArtifact>& artifacts, const std::filesystem::path& path, std::uint32_t delay_ms);

}  // namespace vorlant_products::satellite
