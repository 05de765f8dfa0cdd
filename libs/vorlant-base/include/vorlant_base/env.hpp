#pragma once
// Settings read from the environment. Code that reads a setting takes an
// `Environment` so that callers (tests above all) can hand in their own
// variables instead of changing the process environment, which other threads
// read at the same time.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorlant_base {

class Environment {
public:
    virtual ~Environment() = default;

    // The value of a variable; nullopt when it is unset or its value is not
    // valid UTF-8 (such a value can never name a setting).
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;

    // The environment of this process, read at every call.
    [[nodiscard]] static const Environment& process();
};

// A fixed set of variables.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

    MapEnvironment& set(std::string name, std::string value);
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// The boolean reading of a setting: true when the value, trimmed and ASCII
// lower-cased, is "1", "on", "yes" or "true".
[[nodiscard]] bool env_truthy(std::string_view value);

}  // namespace vorlant_base
