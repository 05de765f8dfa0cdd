#pragma once
// Where drawn texts landed. While a TextNotes lives on a thread, every text
// that the map text engine or the sounding canvas draws on that thread is
// noted with the box of its ink in page pixels and the panel it was drawn
// for, so that a test can find texts that overlap one another or leave their
// panel. Without notes, drawing pays one thread-local test per text.
//
// A page may be drawn from canvases of its own placed onto it: a TextPanel
// names the panel a drawing belongs to and, for a canvas that is placed
// elsewhere, where that canvas's origin lands on the page.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlant_render::text {

// A pixel rectangle: left and top inclusive, right and bottom exclusive.
struct PixelRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;

    [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
    // Shares at least one pixel with `o`.
    [[nodiscard]] bool intersects(const PixelRect& o) const {
        return !empty() && !o.empty() && left < o.right && o.left < right && top < o.bottom && o.top < bottom;
    }
    // Every pixel of `o` is in this rectangle.
    [[nodiscard]] bool contains(const PixelRect& o) const {
        return o.left >= left && o.right <= right && o.top >= top && o.bottom <= bottom;
    }
    [[nodiscard]] PixelRect moved(std::int64_t dx, std::int64_t dy) const {
        return {left + dx, top + dy, right + dx, bottom + dy};
    }
    [[nodiscard]] PixelRect grown(std::int64_t by) const { return {left - by, top - by, right + by, bottom + by}; }
    // The smallest rectangle holding both (an empty one adds nothing).
    [[nodiscard]] PixelRect joined(const PixelRect& o) const;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct NotedText {
    std::string text;
    PixelRect ink;  // page pixels
    // The innermost TextPanel the text was drawn in ("" and an empty
    // rectangle without one), in page pixels.
    std::string panel;
    PixelRect panel_rect;
};

class TextNotes {
public:
    // Notes from now on, on this thread; notes already being taken there
    // pause until this one ends.
    TextNotes();
    ~TextNotes();
    TextNotes(const TextNotes&) = delete;
    TextNotes& operator=(const TextNotes&) = delete;

    [[nodiscard]] const std::vector<NotedText>& texts() const { return texts_; }

private:
    friend void note_text(std::string_view, const PixelRect&);
    friend void note_cover(const PixelRect&);
    std::vector<NotedText> texts_;
    TextNotes* paused_ = nullptr;
};

// Texts drawn on this thread while it lives belong to the panel `name`, the
// rectangle `rect` in the pixels of the canvas drawn on. That canvas's origin
// lies at (origin_x, origin_y) of the enclosing panel's canvas (the page when
// there is none). Does nothing unless notes are being taken.
class TextPanel {
public:
    TextPanel(std::string_view name, const PixelRect& rect, std::int64_t origin_x = 0, std::int64_t origin_y = 0);
    ~TextPanel();
    TextPanel(const TextPanel&) = delete;
    TextPanel& operator=(const TextPanel&) = delete;

private:
    bool active_ = false;
};

// Whether notes are being taken on this thread.
[[nodiscard]] bool noting_texts() noexcept;

// A text drawn with its ink in `ink` (pixels of the canvas drawn on).
void note_text(std::string_view text, const PixelRect& ink);

// The area (pixels of the canvas drawn on) is painted over: texts noted
// wholly inside it are no longer seen.
void note_cover(const PixelRect& area);

}  // namespace vorlant_render::text
