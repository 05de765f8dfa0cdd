#pragma once
// GOES satellite ids, ABI Level 2 file names and their compact time fields,
// and the UTC texts that scan ids, directories and reports use. Pure text
// work: nothing here touches the network or the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlant_base/result.hpp"
#include "vorlant_products/satellite/records.hpp"

namespace vorlant_products::satellite::goes {

// The failure of the name and time parsers; its text is shown unchanged.
struct GoesParseError {
    std::string message;
};

class GoesSatellite {
public:
    enum class Id : std::uint8_t { G16, G17, G18, G19, Other };

    // "GOES-18", "GOES18" or "G18" in any case, trimmed; anything else is
    // Other carrying the trimmed, upper-cased text. Never fails.
    [[nodiscard]] static GoesSatellite parse(std::string_view text);
    [[nodiscard]] Id id() const noexcept { return id_; }
    // "G16" .. "G19", or the carried text.
    [[nodiscard]] std::string as_str() const;

private:
    Id id_ = Id::Other;
    std::string other_;
};

struct GoesAbiFilename {
    std::string product;  // e.g. ABI-L2-CMIPC
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> channel;
    GoesSatellite satellite;
    UtcTime start{};
    UtcTime end{};
    UtcTime created{};
};

struct ProductModeChannel {
    std::string product;
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> channel;
};

// OR_{product}-M{mode}C{channel}_{satellite}_s{time}_e{time}_c{time}[.nc];
// only the last path component is read.
[[nodiscard]] vorlant_base::Result<GoesAbiFilename, GoesParseError> parse_goes_abi_filename(std::string_view path);
[[nodiscard]] ProductModeChannel parse_product_mode_channel(std::string_view text);
// A letter (s, e or c) and YYYYDDDHHMMSS plus tenths.
[[nodiscard]] vorlant_base::Result<UtcTime, GoesParseError> parse_goes_timestamp(std::string_view text);

}  // namespace vorlant_products::satellite::goes

namespace vorlant_products::satellite {

// "%Y%m%dT%H%M%SZ" (scan ids and run directories).
[[nodiscard]] std::string scan_stamp(UtcTime t);
// RFC 3339 in UTC ending in "Z", with 3, 6 or 9 fraction digits only when the
// instant has a fraction.
[[nodiscard]] std::string rfc3339(UtcTime t);
// The current time (the system clock).
[[nodiscard]] UtcTime utc_now();

}  // namespace vorlant_products::satellite
