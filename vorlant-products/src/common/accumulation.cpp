#include "vorlant_products/common/accumulation.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vorlant_products::common {

namespace {

std::string window_text(const AccumulationWindow& w) { return fmt::format("F{:03}-F{:03}", w.start_hour, w.end_hour); }

}  // namespace

std::string accumulation_title(std::string_view title, const std::optional<AccumulationWindow>& window) {
    if (!window || window->start_hour == 0) return std::string(title);
    if (title.starts_with("Total ")) {
        return fmt::format("{}-h {} {}", window->end_hour - window->start_hour, title.substr(6), window_text(*window));
    }
    return fmt::format("{} {}", title, window_text(*window));
}

std::string accumulation_series_label(std::string_view total, std::string_view noun,
                                      std::span<const AccumulationWindow> windows) {
    if (std::all_of(windows.begin(), windows.end(), [](const AccumulationWindow& w) { return w.start_hour == 0; })) {
        return std::string(total);
    }
    std::vector<AccumulationWindow> distinct;
    for (const AccumulationWindow& w : windows) {
        if (std::find(distinct.begin(), distinct.end(), w) == distinct.end()) distinct.push_back(w);
    }
    if (distinct.size() == 1) return accumulation_title(fmt::format("Total {}", noun), distinct.front());
    std::string out = fmt::format("{} over ", noun);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (i > 0) out += ", ";
        out += window_text(distinct[i]);
    }
    return out;
}

}  // namespace vorlant_products::common
