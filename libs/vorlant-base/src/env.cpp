/*
 * Looks settings up by name, in the process's environment or in a map filled by set, with a value
 * that is not valid UTF-8 reported as unset by both.
 */
#include "vorlant_base/env.hpp"

#include <cstdlib>

#include "vorlant_base/text.hpp"

namespace vorlant_base {

namespace {

bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        const std::size_t n = decode_utf8(text, pos, cp);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // The copy supplies the terminating zero that getenv needs and a string_view may lack.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr || !valid_utf8(value)) return std::nullopt;
        return std::string(value);
    }
};

}  // namespace

const Environment& Environment::process() {
    static const ProcessEnvironment env;
    return env;
}

MapEnvironment& MapEnvironment::set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end() || !valid_utf8(it->second)) return std::nullopt;
    return it->second;
}

// Any other text, the empty one included, is false; " On " is trimmed and lower-cased to "on" and
// so counts as true.
bool env_truthy(std::string_view value) {
    const std::string v = ascii_lowercase(trim_white_space(value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace vorlant_base
