/*
 * Looks up parameter names by discipline, category and number, and level names by surface code,
 * and compares them with the expected text. Codes without a name must give a fixed fallback
 * string, not an error or the name of a neighbour.
 */
#include <gtest/gtest.h>

#include "tarnwell/grib2/tables.hpp"

using tarnwell::grib2::tables::level_name;
using tarnwell::grib2::tables::parameter_name;

TEST(Tables, ParameterNames) {
    struct Case {
        int discipline, category, number;
        const char* name;
    };
    // Names are not unique: 0/0/16 and 0/0/192 share one, so a name cannot serve as a key.
    const Case cases[] = {
        {0, 0, 0, "Temperature"},
        {0, 0, 16, "Snow Phase Change Heat Flux"},
        {0, 0, 192, "Snow Phase Change Heat Flux"},
        {0, 0, 204, "Tropical Cyclone Heat Potential"},
        {0, 0, 33, "Unknown"},
        {0, 0, 205, "Unknown"},
        {0, 6, 2, "Unknown"},  // between named neighbours
        {0, 6, 1, "Total Cloud Cover"},
        {0, 17, 1, "Unknown"},
        {0, 19, 1, "Unknown"},
        {0, 2, 22, "Wind Speed (Gust)"},
        {1, 0, 0, "Unknown"},
        {2, 1, 0, "Unknown"},
        {2, 0, 0, "Land Cover (0=sea, 1=land)"},
        {3, 192, 7, "Simulated Brightness Temperature for GOES 11, Channel 3"},
        {10, 0, 3, "Significant Height of Combined Wind Waves and Swell"},
        {255, 255, 255, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parameter_name(c.discipline, c.category, c.number), c.name)
            << c.discipline << "/" << c.category << "/" << c.number;
    }
}

TEST(Tables, LevelNames) {
    EXPECT_EQ(level_name(1), "Ground or Water Surface");
    EXPECT_EQ(level_name(4), "Level of 0°C Isotherm");
    EXPECT_EQ(level_name(4).size(), 22u);  // the degree sign is two octets of UTF-8
    EXPECT_EQ(level_name(243), "Convective Cloud Top Level");
    // The fallback for levels is a different text from the "Unknown" of the parameters, so callers
    // cannot test both alike.
    for (int code : {0, 13, 110, 255}) EXPECT_EQ(level_name(code), "Unknown Level Type") << code;
}
