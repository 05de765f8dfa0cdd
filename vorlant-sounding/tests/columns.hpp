#pragma once
// Columns of the bridge and overlay tests, from the page tests' soundings.

#include "render_support.hpp"
#include "vorlant_sounding/bridge.hpp"

namespace sounding_test {

// The levels as a column: winds back to m/s.
inline vorlant_sounding::bridge::SoundingColumn column_of(const pellorin_test::Levels& l) {
    vorlant_sounding::bridge::SoundingColumn c;
    c.pressure_hpa = l.p;
    c.height_m_msl = l.h;
    c.temperature_c = l.t;
    c.dewpoint_c = l.td;
    for (double u : l.u) c.u_ms.push_back(u / pellorin_test::kKt);
    for (double v : l.v) c.v_ms.push_back(v / pellorin_test::kKt);
    return c;
}

}  // namespace sounding_test
