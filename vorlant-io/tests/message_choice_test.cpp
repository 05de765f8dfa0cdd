// The one chooser of messages: what serves a want at a run and hour, and
// why the rest is set aside. Messages are headers built in memory (only the
// headers are looked at); the files the products read are in the products'
// tests and the render-maps archive tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlant_io/extract.hpp"
#include "vorlant_io/message_choice.hpp"

namespace {

using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using vorlant_io::MessageWant;
using vorlant_io::ReadAt;
using vorlant_io::SetAside;

constexpr DateTime kRun{2011, 1, 10, 12, 0, 0};

// A 2 m temperature header of run 2011-01-10 12z on a 2.5-degree global
// grid, valid at `forecast_time` in `unit` (code table 4.4); with `stat`, a
// template 4.8 statistic of that process over `range` (in `range_unit`).
struct Header {
    std::uint8_t category = 0, number = 0, surface = 103;
    double level = 2;
    std::uint16_t pdt = 0;
    std::uint32_t forecast_time = 120;
    std::uint8_t unit = 1;
    std::optional<std::uint8_t> stat{};
    std::optional<std::uint32_t> range{};
    std::optional<std::uint8_t> range_unit{};
    std::optional<DateTime> interval_end{};
    DateTime reference = kRun;
    std::uint32_t nx = 144, ny = 73;
    double lat1 = 90;
    std::uint8_t resolution_flags = 0x30;
    float value = 0;

    operator Grib2Message() const {
        Grib2Message m;
        m.reference_time = reference;
        m.grid.template_number = 0;
        m.grid.nx = nx, m.grid.ny = ny, m.grid.num_points = nx * ny;
        m.grid.lat1 = lat1, m.grid.lon1 = 0, m.grid.lat2 = lat1 - 2.5 * (ny - 1), m.grid.lon2 = 2.5 * (nx - 1);
        m.grid.dx = m.grid.dy = 2.5;
        m.grid.resolution_flags = resolution_flags;
        auto& p = m.product;
        p.template_number = pdt, p.parameter_category = category, p.parameter_number = number;
        p.first_surface_type = surface, p.first_surface_value = level;
        p.forecast_time = forecast_time, p.time_unit = unit;
        p.statistical_process = stat, p.range_length = range, p.range_time_unit = range_unit;
        p.interval_end = interval_end;
        m.data_representation.num_points = nx * ny;
        m.data_representation.reference_value = value;
        return m;
    }
};

Header statistic(std::uint8_t stat, std::uint32_t start, std::uint32_t range, std::uint8_t unit = 1) {
    Header h;
    h.pdt = 8, h.stat = stat, h.forecast_time = start, h.range = range, h.unit = unit, h.range_unit = unit;
    return h;
}
Header apcp(std::uint32_t start, std::uint32_t range, std::uint8_t unit = 1, std::uint8_t stat = 1) {
    Header h = statistic(stat, start, range, unit);
    h.category = 1, h.number = 8, h.surface = 1, h.level = 0;
    return h;
}

MessageWant want_of(CanonicalField field, VerticalSelector level) {
    return MessageWant::for_selector(FieldSelector{field, level, {}}).value();
}
const MessageWant kT2 = want_of(CanonicalField::Temperature, VerticalSelector::height_above_ground(2));
const MessageWant kApcp = want_of(CanonicalField::TotalPrecipitation, VerticalSelector::surface());

const ReadAt kAt120 = ReadAt::of(vorlant_core::CycleSpec::make("20110110", 12).value(), 120);

struct Case {
    const char* what;
    MessageWant want;
    Header header;
    std::optional<int> score;  // nothing: set aside
    SetAside why = SetAside::OtherProduct;
};

TEST(MessageChoice, WhatServesAWantAtTheRunAndHour) {
    Header other_run;
    other_run.reference = DateTime{2011, 1, 10, 6, 0, 0};
    Header other_day;
    other_day.reference = DateTime{2011, 1, 9, 12, 0, 0};
    Header in_minutes;
    in_minutes.forecast_time = 7200, in_minutes.unit = 0;
    Header in_seconds;
    in_seconds.forecast_time = 432000, in_seconds.unit = 13;
    Header in_days;
    in_days.forecast_time = 5, in_days.unit = 2;
    Header in_six_hours;
    in_six_hours.forecast_time = 20, in_six_hours.unit = 11;
    Header in_months;  // code 3 is a month, of no fixed length
    in_months.forecast_time = 0, in_months.unit = 3;
    Header unit_missing;
    unit_missing.unit = 255;
    Header minutes_off_the_hour;
    minutes_off_the_hour.forecast_time = 7199, minutes_off_the_hour.unit = 0;
    Header hour_117;
    hour_117.forecast_time = 117;
    Header member;
    member.pdt = 1;
    Header probability;
    probability.pdt = 5;
    // The interval end (octets 35-41) is what a statistic ends at when stated.
    Header apcp_stated_end = apcp(114, 6);
    apcp_stated_end.interval_end = DateTime{2011, 1, 15, 9, 0, 0};
    const Case cases[] = {
        {"an instant at the hour", kT2, Header{}, 0},
        {"a member after a forecast", kT2, member, 1},
        {"another cycle", kT2, other_run, std::nullopt, SetAside::OtherRun},
        {"another day", kT2, other_day, std::nullopt, SetAside::OtherRun},
        {"the hour in minutes", kT2, in_minutes, 0},
        {"the hour in seconds", kT2, in_seconds, 0},
        {"the hour in days", kT2, in_days, 0},
        {"the hour in six-hour steps", kT2, in_six_hours, 0},
        // Before, these fed the derived maps and the point series as the
        // hour's temperature.
        {"a month has no fixed length", kT2, in_months, std::nullopt, SetAside::UnreadableTime},
        {"a missing time unit", kT2, unit_missing, std::nullopt, SetAside::UnreadableTime},
        {"minutes short of the hour", kT2, minutes_off_the_hour, std::nullopt, SetAside::OtherHour},
        {"another hour", kT2, hour_117, std::nullopt, SetAside::OtherHour},
        {"a probability is no temperature", kT2, probability, std::nullopt, SetAside::OtherProduct},
        // Before, a six-hour maximum drew the derived maps as the hour's
        // temperature.
        {"a maximum is no value at the hour", kT2, statistic(2, 114, 6), std::nullopt, SetAside::OtherStatistic},
        {"a minimum neither", kT2, statistic(3, 114, 6), std::nullopt, SetAside::OtherStatistic},
        {"an average ending at the hour stands in", kT2, statistic(0, 114, 6), 11},
        {"an average ending elsewhere", kT2, statistic(0, 108, 6), std::nullopt, SetAside::OtherHour},
        {"a statistic starting at the hour", kT2, statistic(0, 120, 6), std::nullopt, SetAside::OtherHour},
        {"an accumulation ending at the hour", kApcp, apcp(114, 6), 1},
        {"a run total", kApcp, apcp(0, 120), 1},
        // Before, the windowed lane read this as a run total.
        {"an accumulation in minutes", kApcp, apcp(6840, 360, 0), 1},
        {"an accumulation whose range is in another unit", kApcp,
         [] { Header h = apcp(114, 360, 1); h.range_unit = 0; return h; }(), 1},
        {"the stated end of the interval", kApcp, apcp_stated_end, std::nullopt, SetAside::OtherHour},
        {"an accumulation ending elsewhere", kApcp, apcp(108, 6), std::nullopt, SetAside::OtherHour},
        {"an average rate is no accumulation", kApcp, apcp(114, 6, 1, 0), std::nullopt, SetAside::OtherStatistic},
        {"an instantaneous total counts from the start", kApcp,
         [] { Header h; h.category = 1, h.number = 8, h.surface = 1, h.level = 0; return h; }(), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Grib2Message m = c.header;
        ASSERT_TRUE(c.want.matches(m));
        const vorlant_io::Assessment a = vorlant_io::assess_message(m, c.want, kAt120);
        EXPECT_EQ(a.score, c.score);
        if (!c.score) {
            EXPECT_EQ(a.why, c.why);
        }
    }
}

TEST(MessageChoice, WithoutARunOrHourThoseAreNotLookedAt) {
    Header other_run;
    other_run.reference = DateTime{2011, 1, 10, 6, 0, 0};
    other_run.forecast_time = 117;
    EXPECT_EQ(vorlant_io::assess_message(other_run, kT2, ReadAt{}).score, 0);
    EXPECT_EQ(vorlant_io::assess_message(other_run, kT2, ReadAt::hour(117)).score, 0);
    // The statistic is looked at whatever the time.
    EXPECT_FALSE(vorlant_io::assess_message(statistic(2, 114, 6), kT2, ReadAt{}).score);
}

TEST(MessageChoice, TheGridNamed) {
    const Grib2Message global = Header{};
    // The same shape over another area, as a regional 0.5-degree file.
    Header regional;
    regional.lat1 = 56;
    Header coarse;
    coarse.nx = 72, coarse.ny = 37;
    // The component flags say how winds are given, not where the points are.
    Header other_flags;
    other_flags.resolution_flags = 0x38;
    EXPECT_EQ(vorlant_io::assess_message(global, kT2, kAt120, &global.grid).score, 0);
    EXPECT_EQ(vorlant_io::assess_message(other_flags, kT2, kAt120, &global.grid).score, 0);
    for (const Header& h : {regional, coarse}) {
        const auto a = vorlant_io::assess_message(h, kT2, kAt120, &global.grid);
        EXPECT_FALSE(a.score);
        EXPECT_EQ(a.why, SetAside::OtherGrid);
    }
    EXPECT_TRUE(vorlant_io::same_grid(global.grid, Grib2Message(other_flags).grid));
    EXPECT_FALSE(vorlant_io::same_grid(global.grid, Grib2Message(regional).grid));
}

TEST(MessageChoice, TheBestServesTheEarlierOnATieAndWhyNoneDid) {
    Header t = Header{};
    t.value = 1;
    Header t_again = Header{};
    t_again.value = 2;
    Header in_months;
    in_months.unit = 3;
    Header average = statistic(0, 114, 6);
    const std::vector<Grib2Message> maximum_first{statistic(2, 114, 6), average, t, t_again};
    const auto choice = vorlant_io::choose_message(maximum_first, kT2, kAt120);
    ASSERT_NE(choice.message, nullptr);
    EXPECT_EQ(choice.message->data_representation.reference_value, 1);
    EXPECT_EQ(choice.score, 0);
    EXPECT_FALSE(choice.set_aside_text(kT2, kAt120));  // one served

    struct Alone {
        Header header;
        std::string why;
    };
    Header other_run;
    other_run.reference = DateTime{2011, 1, 9, 18, 0, 0};
    const Alone alone[] = {
        {statistic(2, 114, 6), "it is a maximum over 6 h, not a value at the hour"},
        {in_months, "its forecast time is in time unit 3 (code table 4.4), which has no fixed length"},
        {other_run, "it is of run 20110109 18z, not 20110110 12z"},
        {[] { Header h; h.forecast_time = 6990; h.unit = 0; return h; }(), "it is for forecast hour 116 h 30 min, not 120"},
        {apcp(114, 6, 1, 0), "it is an average over 6 h, not an accumulation"},
    };
    for (const Alone& a : alone) {
        const std::vector<Grib2Message> one{a.header};
        const MessageWant& want = a.header.category == 1 ? kApcp : kT2;
        const auto c = vorlant_io::choose_message(one, want, kAt120);
        EXPECT_EQ(c.message, nullptr);
        EXPECT_EQ(c.set_aside_text(want, kAt120), a.why);
    }
    // Nothing of the parameter at all: nothing was set aside.
    Header rh;
    rh.category = 1, rh.number = 1;
    EXPECT_EQ(vorlant_io::choose_message(std::vector<Grib2Message>{rh}, kT2, kAt120).set_aside_text(kT2, kAt120),
              std::nullopt);
}

TEST(MessageChoice, StatisticHours) {
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(6840, 360, 0)), 6u);
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(114, 6)), 6u);
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(4, 1, 11)), 6u);  // one six-hour step
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(0, 30, 0)), std::nullopt);  // half an hour
    EXPECT_EQ(vorlant_io::statistic_hours(Header{}), std::nullopt);          // an instant
}

// The extraction chooses through the chooser: the derived, windowed and
// point lanes took the first message of the parameter and level before.
TEST(MessageChoice, ExtractionAtTheRunAndHour) {
    const FieldSelector t2{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
    Header maximum = statistic(2, 114, 6);
    maximum.value = 9;
    Header in_months;
    in_months.unit = 3;
    in_months.value = 8;
    Header t;
    t.value = 1;
    for (const Header& first : {maximum, in_months}) {
        const std::vector<Grib2Message> messages{first, t};
        const auto out = vorlant_io::extract_fields_from_grib2_partial_inner(messages, {t2}, kAt120);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->fields.size(), 1u);
        EXPECT_EQ(out->fields[0].values.front(), 1.0f);
        const auto alone = vorlant_io::extract_fields_from_grib2_partial_inner(std::vector<Grib2Message>{first}, {t2},
                                                                               kAt120);
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->missing, std::vector<FieldSelector>{t2});
        ASSERT_NE(alone->why_missing(t2), nullptr);
    }
}

}  // namespace
