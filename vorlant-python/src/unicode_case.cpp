#include "unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <utility>

#include "vorlant_base/text.hpp"

namespace vorlant_python {

namespace {

struct Expansion {
    char32_t code;
    const char* upper;
};

// Everything the C library's simple mapping does not give; sorted by code.
constexpr Expansion kExpansions[] = {
#include "unicode_upper_table.inc"
};

// The simple mappings come from the C library's Unicode tables, which do not
// depend on the process's locale when asked through their own locale object.
locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    return loc;
}

}  // namespace

std::string upper_case_first(std::string_view text) {
    char32_t cp = 0;
    const std::size_t len = text.empty() ? 0 : vorlant_base::decode_utf8(text, 0, cp);
    if (len == 0) return std::string(text);
    std::string out;
    const auto* hit = std::lower_bound(std::begin(kExpansions), std::end(kExpansions), cp,
                                       [](const Expansion& e, char32_t c) { return e.code < c; });
    if (hit != std::end(kExpansions) && hit->code == cp) {
        out = hit->upper;
    } else if (const locale_t loc = utf8_locale(); loc != nullptr) {
        vorlant_base::append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)));
    } else {
        vorlant_base::append_utf8(out, cp);
    }
    out.append(text.substr(len));
    return out;
}

}  // namespace vorlant_python
