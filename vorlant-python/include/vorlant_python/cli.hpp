#pragma once
// The command line of the module: a command word, its options turned into
// the same request records that the Python request functions take, the
// request run on the calling thread and its JSON text printed on standard
// output. A failure is one message, which cli_main prints as "vorlant: {}"
// on standard error with exit code 2; a request that ran but did not do all
// it was asked exits 1 after its document, naming what it did not do.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_python/render_maps_request.hpp"
#include "vorlant_python/satellite_requests.hpp"

namespace vorlant_python {

using CliResult = vorlant_base::Result<int, std::string>;

// Exit codes: everything asked was done (0); the request ran and its
// document is on standard output, but it says some map or fetch was not
// made, each named on standard error (1); an error, one "vorlant: {}" line
// on standard error and nothing of a document on standard output (2).
inline constexpr int kCliShortfall = 1;
inline constexpr int kCliFailure = 2;

// The whole command line; args[0] is the program name. A document that
// cannot be written whole to standard output is the message "could not
// write to standard output: {}" with the system's text.
[[nodiscard]] CliResult run_agent_cli(std::span<const std::string> args);

// Runs `run` on the arguments and gives the exit code: its own, or, for its
// message or for anything it threw ("PanicException: {}" with what() of a
// std::exception, else "unknown panic"), "vorlant: {}" written on standard
// error and kCliFailure. Nothing leaves it.
[[nodiscard]] int cli_exit_code(std::span<const std::string> args,
                                const std::function<CliResult(std::span<const std::string>)>& run = run_agent_cli) noexcept;

// --- Value readers ------------------------------------------------------------
// `index` is the position of the option; a reader moves it to the value.
// `name` is the option as typed.

[[nodiscard]] vorlant_base::Result<std::string, std::string> next_cli_value(std::span<const std::string> args,
                                                                            std::size_t& index,
                                                                            std::string_view name);

// The standard number grammar: unsigned integers are decimal digits with one
// optional leading '+'; floats are [sign] digits [. digits] [exponent], or
// inf, infinity, nan in any case. The error is the parser's own text
// ("invalid digit found in string", "invalid float literal", …).
[[nodiscard]] vorlant_base::Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text,
                                                                                   std::uint64_t max);
[[nodiscard]] vorlant_base::Result<double, std::string> parse_f64_text(std::string_view text);

// Reads the next argument as a number of type T (std::uint8_t, std::uint16_t,
// std::uint32_t, std::uint64_t or double): "invalid {} value '{}': {}".
template <class T>
[[nodiscard]] vorlant_base::Result<T, std::string> parse_cli_value(std::span<const std::string> args,
                                                                   std::size_t& index, std::string_view name);

// "a,b,c" as floats, white space around each item ignored, empty items
// refused: "invalid --bounds component '{}': {}".
[[nodiscard]] vorlant_base::Result<std::vector<double>, std::string> parse_comma_f64s(std::string_view text);

// Appends the trimmed, non-empty items of "a,b,c".
void extend_comma_values(std::vector<std::string>& list, std::string_view text);

// Hours and inclusive ranges "0-3,6", sorted, each once.
[[nodiscard]] vorlant_base::Result<std::vector<std::uint16_t>, std::string> parse_hour_ranges(std::string_view text,
                                                                                              std::string_view name);
// Hours "3,1,3" as given.
[[nodiscard]] vorlant_base::Result<std::vector<std::uint16_t>, std::string> parse_comma_u16s(std::string_view text,
                                                                                             std::string_view name);

// The records of render-satellite, render-maps and list-domains from their
// options (the arguments after the command word), or from a request file.
[[nodiscard]] vorlant_base::Result<RenderGoesSatelliteRequestJson, std::string> render_satellite_request_from_cli(
    std::span<const std::string> args);
[[nodiscard]] vorlant_base::Result<RenderMapsRequestJson, std::string> render_maps_request_from_cli(
    std::span<const std::string> args);
[[nodiscard]] vorlant_base::Result<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>, std::string>
list_domains_args_from_cli(std::span<const std::string> args);

}  // namespace vorlant_python
