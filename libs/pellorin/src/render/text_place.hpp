#pragma once
// Labels that never cover one another: each text goes to the first of its
// candidate positions where its ink, with a margin around it, lies inside
// the panel and clear of every text placed before it; a text with no such
// position is left out. Texts are placed in order of importance.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pellorin/render/canvas.hpp"

namespace pellorin::render::detail {

using canvas::TextBox;

// A top-left text position.
using TextAt = std::pair<std::int32_t, std::int32_t>;

class TextPlacer {
public:
    explicit TextPlacer(const TextBox& panel) : panel_(panel) {}

    // The first candidate where the text fits, reserved with its margin;
    // none when it fits nowhere.
    std::optional<TextAt> place(std::string_view text, std::int32_t scale, std::span<const TextAt> candidates,
                                std::int64_t margin = 1) {
        for (const TextAt& at : candidates) {
            const TextBox ink = canvas::Canvas::text_ink_box(text, at.first, at.second, scale).grown(margin);
            if (!fits(ink)) continue;
            taken_.push_back(ink);
            return at;
        }
        return std::nullopt;
    }

    // Keeps later texts off a box drawn regardless (a marker, a legend swatch).
    void reserve(const TextBox& box) { taken_.push_back(box); }

    [[nodiscard]] bool fits(const TextBox& box) const {
        if (box.empty() || !panel_.contains(box)) return false;
        for (const TextBox& t : taken_) {
            if (t.intersects(box)) return false;
        }
        return true;
    }

private:
    TextBox panel_;
    std::vector<TextBox> taken_;
};

// (x, y), then the same column moved up and down by `step`, `2·step`, …
// while within `reach` pixels, nearest first and up before down.
inline std::vector<TextAt> shifted_vertically(std::int32_t x, std::int32_t y, std::int32_t step, std::int32_t reach) {
    std::vector<TextAt> out{{x, y}};
    for (std::int32_t d = step; d <= reach; d += step) {
        out.push_back({x, y - d});
        out.push_back({x, y + d});
    }
    return out;
}

}  // namespace pellorin::render::detail
