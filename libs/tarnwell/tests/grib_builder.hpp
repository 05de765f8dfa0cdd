/*
 * Builds sections as byte vectors and joins them into one message. Each section builder starts
 * from section(), which zero-fills the octets and writes the header, then overwrites single fields
 * through the setters, so a field it does not set stays 0. The setters do not check bounds, so the
 * section must already be long enough. message() joins the sections in the order given without
 * checking them, which lets a test build malformed input.
 */
#pragma once
// Hand-made GRIB2 messages for the unit tests: sections as octet lists with
// their octets set by their 1-based WMO positions.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace tarnwell_test {

using Octets = std::vector<std::uint8_t>;

// A section of `length` octets with its length and number set (a length
// below 5 still writes the 5-octet header, for sections that lie about it).
inline Octets section(std::uint8_t number, std::size_t length) {
    // The length field keeps the requested value even when the buffer is larger: section(1, 3)
    // yields five octets that claim to be three.
    Octets s(std::max<std::size_t>(length, 5), 0);
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    s[4] = number;
    return s;
}

inline void set8(Octets& s, std::size_t octet, std::uint32_t v) { s[octet - 1] = static_cast<std::uint8_t>(v); }
// Big-endian: 2024 (0x07E8) at octet 13 puts 0x07 in s[12] and 0xE8 in s[13].
inline void set16(Octets& s, std::size_t octet, std::uint32_t v) {
    s[octet - 1] = static_cast<std::uint8_t>(v >> 8);
    s[octet] = static_cast<std::uint8_t>(v);
}
inline void set32(Octets& s, std::size_t octet, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[octet - 1 + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Sign and magnitude.
inline void set_signed32(Octets& s, std::size_t octet, std::int32_t v) {
    // The top bit is the sign and the rest the magnitude, not two's complement: -5 becomes
    // 0x80000005.
    set32(s, octet, v < 0 ? 0x80000000u | static_cast<std::uint32_t>(-v) : static_cast<std::uint32_t>(v));
}
inline void set_float(Octets& s, std::size_t octet, float f) {
    // Copies the bit pattern instead of converting the value: 1.0f is stored as 0x3F800000.
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    set32(s, octet, bits);
}

// Section 0, the given sections and "7777"; the total length is set from
// them unless `total` says otherwise.
inline Octets message(std::initializer_list<Octets> sections, std::uint8_t edition = 2, std::uint8_t discipline = 0,
                      bool end_marker = true) {
    Octets m{'G', 'R', 'I', 'B', 0, 0, discipline, edition, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Octets& s : sections) m.insert(m.end(), s.begin(), s.end());
    if (end_marker) m.insert(m.end(), {'7', '7', '7', '7'});
    // Taken after the end marker is added, so it counts those four octets only when they are
    // present.
    const std::uint64_t total = m.size();
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    return m;
}

inline Octets identification(std::uint32_t year = 2024, std::uint32_t month = 5, std::uint32_t day = 17,
                             std::uint32_t hour = 12, std::uint32_t minute = 0, std::uint32_t second = 0) {
    Octets s = section(1, 21);
    set16(s, 13, year);
    set8(s, 15, month);
    set8(s, 16, day);
    set8(s, 17, hour);
    set8(s, 18, minute);
    set8(s, 19, second);
    return s;
}

// A regular latitude/longitude grid (template 3.0) in micro-degrees.
inline Octets latlon_grid(std::uint32_t nx, std::uint32_t ny, std::int32_t lat1, std::int32_t lon1, std::int32_t lat2,
                          std::int32_t lon2, std::uint8_t scan = 0) {
    Octets s = section(3, 72);
    set32(s, 7, nx * ny);
    set16(s, 13, 0);
    set8(s, 15, 6);
    set32(s, 31, nx);
    set32(s, 35, ny);
    set_signed32(s, 47, lat1);
    set_signed32(s, 51, lon1);
    set_signed32(s, 56, lat2);
    set_signed32(s, 60, lon2);
    set8(s, 72, scan);
    return s;
}

inline Octets product(std::uint16_t template_number = 0, std::size_t length = 34) {
    Octets s = section(4, length);
    set16(s, 8, template_number);
    return s;
}

// Simple packing (template 5.0) of `count` values.
inline Octets simple_packing(std::uint32_t count, float reference, std::int16_t binary, std::int16_t decimal,
                             std::uint8_t bits, std::uint16_t template_number = 0) {
    Octets s = section(5, 21);
    set32(s, 6, count);
    set16(s, 10, template_number);
    set_float(s, 12, reference);
    // The 16-bit form of sign and magnitude: -3 becomes 0x8003.
    set16(s, 16, binary < 0 ? 0x8000u | static_cast<std::uint16_t>(-binary) : static_cast<std::uint16_t>(binary));
    set16(s, 18, decimal < 0 ? 0x8000u | static_cast<std::uint16_t>(-decimal) : static_cast<std::uint16_t>(decimal));
    set8(s, 20, bits);
    return s;
}

inline Octets bitmap(std::initializer_list<int> bits) {
    // Rounds up to whole octets: 10 bits need two, giving a section of 8. Octet 6 stays 0 and the
    // bits start after it.
    Octets s = section(6, 6 + (bits.size() + 7) / 8);
    std::size_t i = 0;
    for (int b : bits) {
        // The first bit is the most significant: bit 9 sets 0x40 in s[7].
        if (b) s[6 + i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        ++i;
    }
    return s;
}

inline Octets bitmap_indicator(std::uint8_t indicator) {
    Octets s = section(6, 6);
    set8(s, 6, indicator);
    return s;
}

inline Octets data(std::initializer_list<std::uint8_t> octets) {
    // An empty list leaves just the five-octet header.
    Octets s = section(7, 5 + octets.size());
    std::size_t i = 5;
    for (std::uint8_t o : octets) s[i++] = o;
    return s;
}

}  // namespace tarnwell_test
