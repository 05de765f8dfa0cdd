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

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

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
        append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)));
    } else {
        append_utf8(out, cp);
    }
    out.append(text.substr(len));
    return out;
}

}  // namespace vorlant_python
