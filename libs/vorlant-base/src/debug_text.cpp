/*
 * Puts text in double quotes for debug output, escaping quotes, backslashes and control bytes so
 * that the result stays on one line.
 */
#include "vorlant_base/debug_text.hpp"

#include <fmt/format.h>

namespace vorlant_base {

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vorlant_base
