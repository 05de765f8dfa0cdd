/*
 * Stands in for a real painter by appending the arguments of each line, disc and text call to a
 * list, so that a test can check exact coordinates without rasterising anything.
 */
#pragma once
// A painter that records what overlay drawing asks for instead of painting.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlant_render/painter.hpp"

namespace vorlant_render::recording {

struct Stroke {
    std::uint32_t color;
    std::uint32_t width;
    double x0, y0, x1, y1;
};

struct Disc {
    std::uint32_t color;
    double cx, cy, radius;
};

struct TextCall {
    std::string text;
    std::int32_t x, y;
    std::uint32_t color, step;
    bool bold;
    float scale;
};

class RecordingPainter final : public render::Painter {
public:
    // Calls keep their order within a list, but the order between lines, discs and texts is not
    // recorded.
    std::vector<Stroke> strokes;
    std::vector<Disc> discs;
    std::vector<TextCall> texts;

    void line(std::uint32_t color, std::uint32_t width, double x0, double y0, double x1, double y1) override {
        strokes.push_back({color, width, x0, y0, x1, y1});
    }
    void disc(std::uint32_t color, double cx, double cy, double radius) override {
        discs.push_back({color, cx, cy, radius});
    }
    void text(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color, std::uint32_t step,
              bool bold, float scale) override {
        // Copies the characters, since the view may not outlive the call.
        texts.push_back({std::string(text), x, y, color, step, bold, scale});
    }
};

}  // namespace vorlant_render::recording
