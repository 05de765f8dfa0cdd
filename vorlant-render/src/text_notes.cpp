/*
 * Records the texts drawn on the current thread, with their ink boxes in page pixels. A TextNotes
 * object is the recorder while it lives, and nested TextPanel objects stack up the offsets that
 * turn local coordinates into page ones. note_text files an entry under the innermost panel, and
 * note_cover drops entries painted over afterwards.
 */
#include "vorlant_render/text_notes.hpp"

#include <algorithm>
#include <vector>

namespace vorlant_render::text {

namespace {

struct Panel {
    std::string name;
    PixelRect rect;  // page pixels
    std::int64_t origin_x = 0;
    std::int64_t origin_y = 0;
};

struct NoteState {
    TextNotes* notes = nullptr;
    std::vector<Panel> panels;
};

thread_local NoteState g_state;

std::int64_t origin_x() { return g_state.panels.empty() ? 0 : g_state.panels.back().origin_x; }
std::int64_t origin_y() { return g_state.panels.empty() ? 0 : g_state.panels.back().origin_y; }

}  // namespace

PixelRect PixelRect::joined(const PixelRect& o) const {
    if (o.empty()) return *this;
    if (empty()) return o;
    return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
}

// The recorder in place is put back on destruction, so nested ones must end in reverse order.
TextNotes::TextNotes() : paused_(g_state.notes) { g_state.notes = this; }

TextNotes::~TextNotes() { g_state.notes = paused_; }

TextPanel::TextPanel(std::string_view name, const PixelRect& rect, std::int64_t ox, std::int64_t oy) {
    if (!g_state.notes) return;
    const std::int64_t x = origin_x() + ox;
    // Offsets accumulate: inside a panel with origin 100, an oy of 20 gives 120.
    const std::int64_t y = origin_y() + oy;
    g_state.panels.push_back({std::string(name), rect.moved(x, y), x, y});
    active_ = true;
}

TextPanel::~TextPanel() {
    // With no recorder at construction nothing was pushed, and a pop would remove an enclosing
    // panel.
    if (active_ && !g_state.panels.empty()) g_state.panels.pop_back();
}

bool noting_texts() noexcept { return g_state.notes != nullptr; }

void note_text(std::string_view text, const PixelRect& ink) {
    TextNotes* notes = g_state.notes;
    if (!notes || ink.empty()) return;
    NotedText t{std::string(text), ink.moved(origin_x(), origin_y()), {}, {}};
    if (!g_state.panels.empty()) {
        t.panel = g_state.panels.back().name;
        t.panel_rect = g_state.panels.back().rect;
    }
    notes->texts_.push_back(std::move(t));
}

void note_cover(const PixelRect& area) {
    TextNotes* notes = g_state.notes;
    if (!notes) return;
    const PixelRect page = area.moved(origin_x(), origin_y());
    // Texts noted after this call stay, even inside the area.
    std::erase_if(notes->texts_, [&](const NotedText& t) { return page.contains(t.ink); });
}

}  // namespace vorlant_render::text
