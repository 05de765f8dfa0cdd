// The one chooser of messages: what serves a want at a run and hour, and
// why the rest is set aside. Messages are headers built in memory (only the
// headers are looked at); the files the products read are in the products'
// tests and the render-maps archive tables.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message_bytes.hpp"
#include "vorlant_io/field_loader.hpp"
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
    // Templates 4.1/4.11 (code table 4.6) and 4.5/4.9 (code table 4.9).
    std::optional<std::uint8_t> ensemble_type{}, perturbation{}, probability_type{};
    std::optional<double> lower{}, upper{};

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
        p.ensemble_type = ensemble_type, p.perturbation_number = perturbation;
        p.probability_type = probability_type, p.lower_limit = lower, p.upper_limit = upper;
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
// The six hours of apcp(114, 6) with their range in minutes, the start in
// hours.
Header apcp_range_in_minutes() {
    Header h = apcp(114, 360, 1);
    h.range_unit = 0;
    return h;
}

// Messages that serve a want at hour 120, each in its own way: an ensemble's
// control (template 4.1, perturbation 0), the hour in minutes and in six-hour
// steps (code table 4.4: 0 and 11), and a total counted from the run's start
// at an instant.
const Header kMember{.pdt = 1, .ensemble_type = 1, .perturbation = 0};
const Header kInMinutes{.forecast_time = 7200, .unit = 0};
const Header kInSixHours{.forecast_time = 20, .unit = 11};
const Header kInstantTotal{.category = 1, .number = 8, .surface = 1, .level = 0};

// Template 4.11: the 0-120 h total of perturbation `n` (0: the control).
Header member_total(std::uint8_t n) {
    Header h = apcp(0, 120);
    h.pdt = 11, h.ensemble_type = n == 0 ? 1 : 3, h.perturbation = n;
    return h;
}

MessageWant want_of(CanonicalField field, VerticalSelector level) {
    return MessageWant::for_selector(FieldSelector{field, level, {}}).value();
}
const MessageWant kT2 = want_of(CanonicalField::Temperature, VerticalSelector::height_above_ground(2));
const MessageWant kApcp = want_of(CanonicalField::TotalPrecipitation, VerticalSelector::surface());

const ReadAt kAt120 = ReadAt::of(vorlant_core::CycleSpec::make("20110110", 12).value(), 120);

const FieldSelector kT2Selector{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};

// The selector's field as the field loader gives it from a GRIB2 file of the
// messages, at hour 120 of the run.
vorlant_io::Result<vorlant_io::LoadedFile, vorlant_io::IoError> load(std::span<const Grib2Message> messages,
                                                                    const FieldSelector& selector) {
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(selector);
    return vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, vorlant_io_test::message_bytes(messages),
                                                     std::nullopt, std::span(&want, 1), kAt120);
}

struct Case {
    const char* what;
    MessageWant want;
    Header header;
    bool serves;
    SetAside why = SetAside::OtherProduct;  // when it does not serve
};

TEST(MessageChoice, WhatServesAWantAtTheRunAndHour) {
    Header other_run;
    other_run.reference = DateTime{2011, 1, 10, 6, 0, 0};
    Header other_day;
    other_day.reference = DateTime{2011, 1, 9, 12, 0, 0};
    Header in_seconds;
    in_seconds.forecast_time = 432000, in_seconds.unit = 13;
    Header in_days;
    in_days.forecast_time = 5, in_days.unit = 2;
    Header in_months;  // code 3 is a month, of no fixed length
    in_months.forecast_time = 0, in_months.unit = 3;
    Header unit_missing;
    unit_missing.unit = 255;
    Header minutes_off_the_hour;
    minutes_off_the_hour.forecast_time = 7199, minutes_off_the_hour.unit = 0;
    Header hour_117;
    hour_117.forecast_time = 117;
    Header probability;
    probability.pdt = 5;
    // The interval end (octets 35-41) and the forecast time plus the range
    // say where a statistic ends: one window when they agree, none when not.
    Header apcp_stated_end = apcp(114, 6);
    apcp_stated_end.interval_end = DateTime{2011, 1, 15, 12, 0, 0};
    Header apcp_stated_end_disagrees = apcp(114, 6);
    apcp_stated_end_disagrees.interval_end = DateTime{2011, 1, 15, 9, 0, 0};
    // Updraft helicity as the convection-allowing models write it: the
    // maximum over the hour ending at the hour, or its instant; and HREF's
    // probability of more than 25 m2/s2 over that hour (template 4.9).
    const MessageWant uh = want_of(CanonicalField::UpdraftHelicity, VerticalSelector::height_layer(2000, 5000));
    const auto above_25 = vorlant_core::FieldProduct::make_probability({std::nullopt, 25000, std::nullopt});
    const MessageWant uh_above_25 =
        MessageWant::for_selector(
            FieldSelector{CanonicalField::UpdraftHelicity, VerticalSelector::height_layer(2000, 5000), above_25})
            .value();
    Header uh_hour_max = statistic(2, 119, 1);
    uh_hour_max.category = 7, uh_hour_max.number = 15, uh_hour_max.level = 5000;
    const Header uh_instant{.category = 7, .number = 15, .level = 5000};
    Header uh_probability = uh_hour_max;
    uh_probability.pdt = 9, uh_probability.probability_type = 3, uh_probability.lower = 25.0;
    const Case cases[] = {
        {"an instant at the hour", kT2, Header{}, true},
        // Before, any perturbation served: GEFS member 2 at the control's
        // path was drawn and sampled as the control.
        {"the control (perturbation 0)", kT2, kMember, true},
        {"the control without its type", kT2, Header{.pdt = 1, .perturbation = 0}, true},
        {"member 3 is no deterministic forecast", kT2, Header{.pdt = 1, .ensemble_type = 3, .perturbation = 3}, false,
         SetAside::OtherProduct},
        {"member 3 without its type neither", kT2, Header{.pdt = 1, .perturbation = 3}, false, SetAside::OtherProduct},
        {"another cycle", kT2, other_run, false, SetAside::OtherRun},
        {"another day", kT2, other_day, false, SetAside::OtherRun},
        {"the hour in minutes", kT2, kInMinutes, true},
        {"the hour in seconds", kT2, in_seconds, true},
        {"the hour in days", kT2, in_days, true},
        {"the hour in six-hour steps", kT2, kInSixHours, true},
        // Before, these fed the derived maps and the point series as the
        // hour's temperature.
        {"a month has no fixed length", kT2, in_months, false, SetAside::UnreadableTime},
        {"a missing time unit", kT2, unit_missing, false, SetAside::UnreadableTime},
        {"minutes short of the hour", kT2, minutes_off_the_hour, false, SetAside::OtherHour},
        {"another hour", kT2, hour_117, false, SetAside::OtherHour},
        {"a probability is no temperature", kT2, probability, false, SetAside::OtherProduct},
        // Before, a six-hour maximum drew the derived maps as the hour's
        // temperature.
        {"a maximum is no value at the hour", kT2, statistic(2, 114, 6), false, SetAside::OtherStatistic},
        {"a minimum neither", kT2, statistic(3, 114, 6), false, SetAside::OtherStatistic},
        {"an average ending at the hour stands in", kT2, statistic(0, 114, 6), true},
        {"an average ending elsewhere", kT2, statistic(0, 108, 6), false, SetAside::OtherHour},
        {"a statistic starting at the hour", kT2, statistic(0, 120, 6), false, SetAside::OtherHour},
        {"an accumulation ending at the hour", kApcp, apcp(114, 6), true},
        {"a run total", kApcp, apcp(0, 120), true},
        // Before, the windowed lane read this as a run total.
        {"an accumulation in minutes", kApcp, apcp(6840, 360, 0), true},
        {"an accumulation whose range is in another unit", kApcp, apcp_range_in_minutes(), true},
        {"a stated end that agrees with the range", kApcp, apcp_stated_end, true},
        // Before, the stated end (117 h) placed the 114-120 h range in
        // another window than ecCodes reads (114-120 h) without a word.
        {"a stated end that disagrees with the range", kApcp, apcp_stated_end_disagrees, false,
         SetAside::UnreadableTime},
        {"an accumulation ending elsewhere", kApcp, apcp(108, 6), false, SetAside::OtherHour},
        {"an average rate is no accumulation", kApcp, apcp(114, 6, 1, 0), false, SetAside::OtherStatistic},
        {"an instantaneous total counts from the start", kApcp, kInstantTotal, true},
        {"the control's total (4.11)", kApcp, member_total(0), true},
        {"member 3's total is no deterministic total", kApcp, member_total(3), false, SetAside::OtherProduct},
        // Before, both were set aside as "a maximum over 1 h, not a value at
        // the hour": every updraft helicity map, HREF's probabilities
        // included, blocked on the files that carry it.
        {"the hour's maximum updraft helicity", uh, uh_hour_max, true},
        {"the probability of the hour's maximum", uh_above_25, uh_probability, true},
        {"an instantaneous updraft helicity", uh, uh_instant, true},
        {"updraft helicity over six hours ending elsewhere", uh, [&] {
             Header h = uh_hour_max;
             h.forecast_time = 108, h.range = 6;
             return h;
         }(), false, SetAside::OtherHour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Grib2Message m = c.header;
        ASSERT_TRUE(c.want.matches(m));
        const vorlant_io::Assessment a = vorlant_io::assess_message(m, c.want, kAt120);
        EXPECT_EQ(a.score.has_value(), c.serves);
        if (!c.serves) {
            EXPECT_EQ(a.why, c.why);
        }
    }
    EXPECT_EQ(vorlant_io::set_aside_text(Grib2Message(apcp_stated_end_disagrees), SetAside::UnreadableTime,
                                         kApcp, kAt120),
              "its stated end of the time range (117 h) disagrees with its forecast time and range (114 h + 6 h)");
    EXPECT_EQ(vorlant_io::disagreeing_ends_text(Grib2Message(apcp_stated_end)), std::nullopt);
}

// Template 4.9: the probability of code table 4.9 type `type` over the
// `window` hours ending at 120, with the limit `limit` (the lower of types
// 0, 2 and 3, the upper of 1 and 4; type 2 reaches ten times as far).
Header pop(std::uint32_t window, std::uint8_t type, double limit) {
    Header h = apcp(120 - window, window);
    h.pdt = 9, h.probability_type = type;
    if (type == 0 || type == 2 || type == 3) h.lower = limit;
    if (type == 1 || type == 4) h.upper = limit;
    if (type == 2) h.upper = std::round(limit * 10000.0) / 1000.0;
    return h;
}

// The probability of precipitation is the chance of more than 0.254 mm over
// the 12 h, else the 6 h, ending at the hour. Before, any probability
// message served: P(> 25.4 mm) drew 5 % where P(> 0.254 mm) was 60 %, and
// P(< 0.254 mm) = 70 %, the chance of no rain, drew as a 70 % chance of rain.
TEST(MessageChoice, TheProbabilityOfPrecipitationNamesItsEvent) {
    const MessageWant want = want_of(CanonicalField::ProbabilityOfPrecipitation, VerticalSelector::surface());
    for (const std::uint32_t window : {1u, 6u, 12u}) {
        for (std::uint8_t type = 0; type <= 4; ++type) {
            for (const double limit : {0.254, 25.4}) {
                SCOPED_TRACE(testing::Message() << window << " h, type " << int(type) << ", limit " << limit);
                const Grib2Message m = pop(window, type, limit);
                const bool serves = window != 1 && (type == 1 || type == 3) && limit == 0.254;
                EXPECT_EQ(vorlant_io::assess_message(m, want, kAt120).score.has_value(), serves);
            }
        }
    }
    // The decoys of a file come first; the 12 h window before the 6 h.
    const std::vector<Grib2Message> messages{pop(6, 3, 25.4), pop(6, 2, 0.254), pop(1, 3, 0.254), pop(6, 3, 0.254),
                                             pop(12, 3, 0.254)};
    EXPECT_EQ(vorlant_io::choose_message(messages, want, kAt120).message, &messages[4]);
    EXPECT_EQ(vorlant_io::choose_message(std::span(messages).first(4), want, kAt120).message, &messages[3]);
    // The refusal names the probability set aside, not the file's total
    // ahead of it.
    const std::vector<Grib2Message> below{apcp(114, 6), pop(12, 0, 0.254)};
    const vorlant_io::MessageChoice none = vorlant_io::choose_message(below, want, kAt120);
    ASSERT_EQ(none.message, nullptr);
    EXPECT_EQ(none.set_aside_text(want, kAt120),
              "its product (template 4.9, probability of less than 0.254 over 12 h) is not the probability of more "
              "than 0.254 over 12 or 6 h asked for");
}

// What the chooser read, as the message states it: the words a title and a
// refusal use.
TEST(MessageChoice, TheIdentityOfAMessage) {
    using P = vorlant_core::FieldIdentity::Product;
    Header mean;
    mean.pdt = 2;
    Header spread = mean;
    Header p90;
    p90.pdt = 6;
    struct Row {
        Grib2Message message;
        P product;
        std::string text;
    };
    Grib2Message mean_m = mean, spread_m = spread, p90_m = p90, local_p5 = mean, local_other = mean;
    mean_m.product.derived_forecast = 0;
    spread_m.product.derived_forecast = 4;
    p90_m.product.percentile = 90;
    // NCEP's local code 201 is the 5th percentile, which a percentile want
    // takes (it was named "derived forecast 201"); 196 is no percentile.
    local_p5.product.derived_forecast = 201;
    local_other.product.derived_forecast = 196;
    const Row rows[] = {
        {Header{}, P::Deterministic, "deterministic forecast"},
        {kMember, P::Control, "control"},
        {Header{.pdt = 1, .ensemble_type = 3, .perturbation = 3}, P::Member, "member 3"},
        {mean_m, P::Mean, "ensemble mean"},
        {spread_m, P::Spread, "spread"},
        {p90_m, P::Percentile, "percentile 90"},
        {local_p5, P::Percentile, "percentile 5"},
        {local_other, P::OtherDerived, "derived forecast 196"},
        {pop(6, 3, 0.254), P::Probability, "probability of more than 0.254 over 6 h"},
        {pop(12, 2, 0.254), P::Probability, "probability of between 0.254 and 2.54 over 12 h"},
    };
    for (const Row& r : rows) {
        const vorlant_core::FieldIdentity id = vorlant_io::identity_of(r.message);
        EXPECT_EQ(id.product, r.product) << r.text;
        EXPECT_EQ(vorlant_io::product_text(id), r.text);
    }
    // The chooser serves a percentile from the local code its identity names,
    // and no other derived code stands for a percentile.
    const auto percentile = [](std::uint8_t p) {
        return MessageWant::for_selector(FieldSelector{CanonicalField::Temperature, VerticalSelector::height_above_ground(2),
                                                       vorlant_core::FieldProduct::make_percentile(p)})
            .value();
    };
    const std::vector<Grib2Message> local{local_other, local_p5};
    EXPECT_EQ(vorlant_io::choose_message(local, percentile(5), kAt120).message, &local[1]);
    EXPECT_EQ(vorlant_io::choose_message(local, percentile(10), kAt120).message, nullptr);
    EXPECT_EQ(vorlant_io::choose_message(local, percentile(0), kAt120).message, nullptr);
    const vorlant_core::FieldIdentity bucket = vorlant_io::identity_of(apcp(6840, 360, 0));
    EXPECT_EQ(vorlant_io::accumulation_window(bucket), (vorlant_io::AccumulationWindow{114, 120}));
    EXPECT_EQ(bucket.statistic, std::optional<std::uint8_t>(1));
    // A range of no length is a window only at the run's start (the total
    // of hour 0); past it, it sums over no time.
    EXPECT_EQ(vorlant_io::accumulation_window(vorlant_io::identity_of(apcp(0, 0))), (vorlant_io::AccumulationWindow{0, 0}));
    EXPECT_EQ(vorlant_io::accumulation_window(vorlant_io::identity_of(apcp(120, 0))), std::nullopt);
    // The refusal names the member.
    const std::vector<Grib2Message> member{Header{.pdt = 1, .ensemble_type = 3, .perturbation = 3}};
    EXPECT_EQ(vorlant_io::choose_message(member, kT2, kAt120).set_aside_text(kT2, kAt120),
              "its product (template 4.1, member 3) is not the forecast asked for");
}

// Which of the messages that serve a want is preferred: each group is
// preferred to the next and its messages are equal (the earlier one in the
// file wins a tie). The scores themselves are the chooser's own business.
TEST(MessageChoice, WhichServingMessageIsPreferred) {
    struct Order {
        const char* what;
        MessageWant want;
        std::vector<std::vector<Header>> groups;  // most preferred first
    };
    const Order orders[] = {
        // A forecast before a member, an instant before an average that
        // stands in for it.
        {"a value at the hour", kT2, {{Header{}, kInMinutes, kInSixHours}, {kMember}, {statistic(0, 114, 6)}}},
        // A total from the run's start before one that counts from it at an
        // instant, and both before a window that does not start with the run:
        // that serves a total only when nothing from the start does; the
        // quarter hour ending at the hour (no window of whole hours, which
        // every lane refuses) only when no window does.
        {"a total", kApcp,
         {{apcp(0, 120)},
          {kInstantTotal},
          {apcp(114, 6), apcp(6840, 360, 0), apcp_range_in_minutes()},
          {apcp(7185, 15, 0)}}},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        std::vector<std::vector<int>> scores;
        for (const auto& group : o.groups) {
            auto& row = scores.emplace_back();
            for (const Header& h : group) {
                const auto a = vorlant_io::assess_message(Grib2Message(h), o.want, kAt120);
                ASSERT_TRUE(a.score.has_value());
                row.push_back(*a.score);
            }
        }
        for (std::size_t g = 0; g < scores.size(); ++g) {
            for (const int v : scores[g]) EXPECT_EQ(v, scores[g].front()) << "group " << g;
            if (g + 1 < scores.size()) EXPECT_LT(scores[g].front(), scores[g + 1].front()) << "group " << g;
        }
        // The chooser takes the most preferred whatever the file's order.
        std::vector<Grib2Message> least_first;
        for (auto g = o.groups.rbegin(); g != o.groups.rend(); ++g) least_first.emplace_back(g->front());
        const auto choice = vorlant_io::choose_message(least_first, o.want, kAt120);
        ASSERT_NE(choice.message, nullptr);
        EXPECT_EQ(choice.message, &least_first.back());
    }
}

TEST(MessageChoice, WithoutARunOrHourThoseAreNotLookedAt) {
    Header other_run;
    other_run.reference = DateTime{2011, 1, 10, 6, 0, 0};
    other_run.forecast_time = 117;
    EXPECT_TRUE(vorlant_io::assess_message(other_run, kT2, ReadAt{}).score);
    EXPECT_TRUE(vorlant_io::assess_message(other_run, kT2, ReadAt::hour(117)).score);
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
    EXPECT_TRUE(vorlant_io::assess_message(global, kT2, kAt120, &global.grid).score);
    EXPECT_TRUE(vorlant_io::assess_message(other_flags, kT2, kAt120, &global.grid).score);
    for (const Header& h : {regional, coarse}) {
        const auto a = vorlant_io::assess_message(h, kT2, kAt120, &global.grid);
        EXPECT_FALSE(a.score);
        EXPECT_EQ(a.why, SetAside::OtherGrid);
    }
    EXPECT_TRUE(vorlant_io::same_grid(global.grid, Grib2Message(other_flags).grid));
    EXPECT_FALSE(vorlant_io::same_grid(global.grid, Grib2Message(regional).grid));

    // The same points stored in another order are one grid once in the one
    // row order: before, the derived maps refused a 2 m temperature stored
    // south to north beside fields stored north to south ("lies on another
    // grid"), which the direct maps and the points combined.
    const auto stored = [](const GridDefinition& g, std::uint8_t scan) {
        GridDefinition out = g;
        out.scanning_mode = scan;
        if (scan & 0x40) std::swap(out.lat1, out.lat2);
        if (scan & 0x80) std::swap(out.lon1, out.lon2);
        return out;
    };
    GridDefinition unplaced = global.grid;
    unplaced.template_number = 32769;
    GridDefinition unplaced_elsewhere = unplaced;
    unplaced_elsewhere.lat1 = 56;
    const struct {
        const char* name;
        GridDefinition a, b;
        bool same;
    } grids[] = {
        {"south to north", global.grid, stored(global.grid, 0x40), true},
        {"east to west, south to north", global.grid, stored(global.grid, 0xC0), true},
        {"column after column", stored(global.grid, 0x20), global.grid, true},
        {"column after column, other flags", stored(global.grid, 0x60), Grib2Message(other_flags).grid, true},
        {"the same shape over another area, south to north", global.grid,
         stored(Grib2Message(regional).grid, 0x40), false},
        {"grids the decoder cannot place", unplaced, unplaced_elsewhere, false},
    };
    for (const auto& g : grids) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(vorlant_io::same_grid(g.a, g.b), g.same);
        EXPECT_EQ(vorlant_io::same_grid(g.b, g.a), g.same);
        Grib2Message m = global;
        m.grid = g.b;
        EXPECT_EQ(vorlant_io::assess_message(m, kT2, kAt120, &g.a).score.has_value(), g.same);
    }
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
    EXPECT_EQ(choice.score, vorlant_io::assess_message(Grib2Message(t), kT2, kAt120).score);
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

// A file that lists one element twice is read from the first message by
// every lane (the one tie rule), and the choice names the second so that
// what is drawn can say so: before, nothing said it.
TEST(MessageChoice, AnElementListedTwiceIsReadFromTheFirstAndNamed) {
    const auto t = [](float value) {
        Header h;
        h.value = value;
        return h;
    };
    Header worse = statistic(0, 114, 6);  // an average standing in for the value: a worse score
    worse.value = 7;
    struct Case {
        const char* what;
        std::vector<Grib2Message> messages;
        float read;
        std::optional<float> duplicate;
    };
    const Case cases[] = {
        {"the same element twice, other values", {t(1), t(2)}, 1, 2},
        {"the same message twice", {t(1), t(1)}, 1, 1},
        {"a worse one first gives way", {worse, t(1)}, 1, std::nullopt},
        {"a worse one after is no duplicate", {t(1), worse}, 1, std::nullopt},
        {"the duplicate of one given way to is dropped", {worse, worse, t(1)}, 1, std::nullopt},
        {"three: the second is named", {t(1), t(2), t(3)}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = vorlant_io::choose_message(c.messages, kT2, kAt120);
        ASSERT_NE(choice.message, nullptr);
        EXPECT_EQ(choice.message->data_representation.reference_value, c.read);
        ASSERT_EQ(choice.duplicate != nullptr, c.duplicate.has_value());
        if (!c.duplicate) {
            EXPECT_FALSE(choice.duplicate_text());
            continue;
        }
        EXPECT_EQ(choice.duplicate->data_representation.reference_value, *c.duplicate);
        EXPECT_EQ(choice.duplicate_text(), c.read == *c.duplicate
                                               ? "the file holds it twice (the same values); the first message is read"
                                               : "the file holds it twice, with other values; the first message is read");
        // The walk of each key follows the same rule.
        const auto each = vorlant_io::choose_each(c.messages, kT2, kAt120, nullptr,
                                                  [](const Grib2Message&) { return std::optional<double>(2.0); });
        ASSERT_EQ(each.chosen.size(), 1u);
        EXPECT_EQ(each.chosen[0].message, choice.message);
        EXPECT_EQ(each.chosen[0].duplicate, choice.duplicate);
    }
    // The loader reads the first and names the want listed twice.
    const std::vector<Grib2Message> twice{t(1), t(2)};
    const auto out = load(twice, kT2Selector);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->fields.size(), 1u);
    EXPECT_EQ(out->fields[0].values.front(), 1.0f);
    EXPECT_EQ(out->duplicates, (std::vector<vorlant_io::RefusedWant>{
                                   {vorlant_io::FieldWant::of(kT2Selector),
                                    "the file holds it twice, with other values; the first message is read"}}));
}

// Every shape of want names an element its file lists twice, not only a
// field chosen by one message want. Before, a wind component, a quantity of
// several alternatives (surface pressure) and a want of each level or
// window were read from the first message with nothing said.
TEST(MessageChoice, AnElementListedTwiceIsNamedForEveryShapeOfWant) {
    using vorlant_io::FieldWant;
    using vorlant_io::Read;
    const auto with = [](Header h, float value) {
        h.value = value;
        return h;
    };
    Header psfc;
    psfc.category = 3, psfc.number = 0, psfc.surface = 1, psfc.level = 0;
    Header u10;
    u10.category = 2, u10.number = 2, u10.surface = 103, u10.level = 10;
    Header v10 = u10;
    v10.number = 3;
    Header speed10 = u10;
    speed10.number = 1;
    Header direction10 = u10;
    direction10.number = 0;
    Header t500;
    t500.surface = 100, t500.level = 50000;
    Header t850 = t500;
    t850.level = 85000;
    const FieldSelector u10_selector{CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}};
    struct Case {
        const char* what;
        FieldWant want;
        std::vector<Grib2Message> messages;
    };
    const Case cases[] = {
        {"a field of one message want", FieldWant::of(kT2Selector), {with(Header{}, 1), with(Header{}, 2)}},
        {"a quantity of several alternatives", FieldWant::of(Read::SurfacePressure), {with(psfc, 1), with(psfc, 2)}},
        {"a wind component, u twice", FieldWant::of(u10_selector), {with(u10, 1), with(v10, 5), with(u10, 2)}},
        {"a wind component of the model decodes", FieldWant::of(Read::UWind10m),
         {with(u10, 1), with(v10, 5), with(u10, 2)}},
        {"a wind of a speed and a direction, the speed twice", FieldWant::of(Read::VWind10m),
         {with(speed10, 1), with(direction10, 180), with(speed10, 2)}},
        {"each level, one level twice", FieldWant::of(Read::IsobaricTemperature, FieldWant::Each::Level),
         {with(t850, 1), with(t500, 3), with(t850, 2)}},
        {"each window, one window twice", FieldWant::of(Read::PrecipitationWindows, FieldWant::Each::Window),
         {with(apcp(114, 6), 1), with(apcp(0, 120), 3), with(apcp(114, 6), 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = vorlant_io::load_fields_from_bytes<float>(
            vorlant_core::ModelId::Gfs, vorlant_io_test::message_bytes(c.messages), std::nullopt,
            std::span(&c.want, 1), kAt120);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_FALSE(out->fields.empty());
        // The first message is read (the highest level, the shortest window first) ...
        EXPECT_EQ(out->fields.front().values.front(), 1.0f);
        // ... and the load says the file holds the element twice.
        EXPECT_EQ(out->duplicates,
                  (std::vector<vorlant_io::RefusedWant>{
                      {c.want, "the file holds it twice, with other values; the first message is read"}}));
    }
}

TEST(MessageChoice, StatisticHours) {
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(6840, 360, 0)), 6u);
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(114, 6)), 6u);
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(4, 1, 11)), 6u);  // one six-hour step
    EXPECT_EQ(vorlant_io::statistic_hours(apcp(0, 30, 0)), std::nullopt);  // half an hour
    EXPECT_EQ(vorlant_io::statistic_hours(Header{}), std::nullopt);          // an instant
}

// The loader chooses through the chooser: the derived, windowed and point
// lanes took the first message of the parameter and level before.
TEST(MessageChoice, ExtractionAtTheRunAndHour) {
    Header maximum = statistic(2, 114, 6);
    maximum.value = 9;
    Header in_months;
    in_months.unit = 3;
    in_months.value = 8;
    Header t;
    t.value = 1;
    for (const Header& first : {maximum, in_months}) {
        const std::vector<Grib2Message> messages{first, t};
        const auto out = load(messages, kT2Selector);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->fields.size(), 1u);
        EXPECT_EQ(out->fields[0].values.front(), 1.0f);
        const auto alone = load(std::vector<Grib2Message>{first}, kT2Selector);
        ASSERT_TRUE(alone);
        EXPECT_TRUE(alone->fields.empty());
        ASSERT_EQ(alone->refused.size(), 1u);
        ASSERT_NE(alone->why_refused(vorlant_io::FieldWant::of(kT2Selector)), nullptr);
    }
}

}  // namespace

namespace {

Header at_grid(double lat1, float value, std::uint32_t nx = 144) {
    Header h;
    h.lat1 = lat1, h.nx = nx, h.value = value;
    return h;
}

}  // namespace

// The grid of combined fields is the one most serving messages lie on, the
// first met on a tie; a stray message of any shape is set aside. Before,
// three decodes picked this grid three ways (the most isobaric messages, the
// first message, surface pressure's), and a stray of another shape failed
// the pressure decode whatever it was.
TEST(MessageChoice, TheGridOfCombinedFields) {
    const vorlant_io::ReadAt at = kAt120;
    const std::span<const MessageWant> t2{&kT2, 1};
    Header rh;
    rh.category = 1, rh.number = 1;
    Header rh_stray = rh;
    rh_stray.lat1 = 56;
    Header maximum = statistic(2, 114, 6);  // no value at the hour: does not count
    maximum.lat1 = 56;
    const MessageWant rh_want = want_of(CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2));
    const MessageWant both[] = {kT2, rh_want};
    struct Case {
        const char* what;
        std::vector<Header> messages;
        std::span<const MessageWant> wants;
        std::optional<double> lat1;  // of the grid; nothing: none
    };
    const Case cases[] = {
        {"the majority, the stray first", {at_grid(56, 1, 72), Header{}, rh}, both, 90},
        {"a tie: the first met", {at_grid(56, 1), Header{}}, t2, 56},
        {"messages that do not serve do not count", {maximum, maximum, Header{}}, t2, 90},
        {"other fields count only when wanted", {rh_stray, rh_stray, Header{}}, t2, 90},
        {"with them they do", {rh_stray, rh_stray, Header{}}, both, 56},
        {"nothing serves", {maximum}, t2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Grib2Message> messages(c.messages.begin(), c.messages.end());
        const GridDefinition* grid = vorlant_io::combined_grid(messages, c.wants, at);
        ASSERT_EQ(grid != nullptr, c.lat1.has_value());
        if (c.lat1) {
            EXPECT_EQ(grid->lat1, *c.lat1);
        }
    }
    // On that grid the stray of another shape is set aside and named.
    const std::vector<Grib2Message> stray_only{at_grid(56, 1, 72), rh, rh};
    const GridDefinition* grid = vorlant_io::combined_grid(stray_only, both, at);
    const auto c = vorlant_io::choose_message(stray_only, kT2, at, grid);
    EXPECT_EQ(c.message, nullptr);
    EXPECT_EQ(c.set_aside_text(kT2, at), "it lies on another grid: 72x73 points of template 3.0 from 56, 0 to -124, 177.5");
}

// The best message of each key by the one score and tie rule: levels less
// than 0.25 apart are one level.
TEST(MessageChoice, TheBestOfEachKey) {
    const MessageWant isobaric{kT2.candidates, {vorlant_io::LevelRule::SurfaceType, 100}, {},
                               vorlant_io::Quantity::Value};
    const auto level = [](double pa, float value, std::uint16_t pdt = 0) {
        Header h;
        h.surface = 100, h.level = pa, h.value = value, h.pdt = pdt;
        return h;
    };
    Header in_months = level(70000, 9);
    in_months.unit = 3;
    const std::vector<Grib2Message> messages{level(50000, 1, 1), level(85000, 2),  level(50000.2, 3),
                                             level(50000, 4),    in_months,        level(85000.3, 5)};
    const auto out = vorlant_io::choose_each(messages, isobaric, kAt120, nullptr,
                                             [](const Grib2Message& m) { return m.product.first_surface_value; });
    // 500 hPa: the member gives way to the forecast at 500.2 hPa,
    // which the later one of equal score does not replace; 850.3 hPa is its
    // own level (0.3 Pa from 850); 700 hPa was set aside.
    std::vector<std::pair<double, float>> got;
    for (const auto& c : out.chosen) got.emplace_back(c.key, c.message->data_representation.reference_value);
    EXPECT_EQ(got, (std::vector<std::pair<double, float>>{{50000, 3}, {85000, 2}, {85000.3, 5}}));
    EXPECT_EQ(out.set_aside, "its forecast time is in time unit 3 (code table 4.4), which has no fixed length");
    // A serving message without a key is set aside as the caller says.
    const auto keyless = vorlant_io::choose_each(
        messages, isobaric, kAt120, nullptr, [](const Grib2Message&) { return std::optional<double>(); }, "no key");
    EXPECT_TRUE(keyless.chosen.empty());
    EXPECT_EQ(keyless.set_aside, "no key");
}

// NCEP's local 0-1-209 is the total column of supercooled liquid water
// (kg/m2, "TCLSW" in the kwbc table), not a reflectivity: a file holding it
// and no composite reflectivity drew the water column in dBZ's colours.
TEST(MessageChoice, SupercooledLiquidWaterIsNoCompositeReflectivity) {
    const auto ncep = [](std::uint8_t category, std::uint8_t number, float value) {
        Grib2Message m = Header{.category = category, .number = number, .surface = 200, .level = 0, .value = value};
        m.centre = vorlant_io::kNcep, m.local_tables_version = 1;
        return m;
    };
    const MessageWant refc = want_of(CanonicalField::CompositeReflectivity, VerticalSelector::entire_atmosphere());
    const Grib2Message water = ncep(1, 209, 0.4f), reflectivity = ncep(16, 196, 35.0f);
    EXPECT_EQ(vorlant_io::choose_message(std::vector{water}, refc, kAt120).message, nullptr);
    const std::vector both{water, reflectivity};
    const auto choice = vorlant_io::choose_message(both, refc, kAt120);
    ASSERT_NE(choice.message, nullptr);
    EXPECT_EQ(choice.message->data_representation.reference_value, 35.0f);
    EXPECT_EQ(choice.duplicate, nullptr);
}

// Every local number of the tables names the centre whose table defines it,
// and only ECMWF's precipitation in metres is scaled: what the decodes read
// and what the selectors read come from one table.
TEST(MessageChoice, EveryLocalNumberNamesItsCentre) {
    std::vector<MessageWant> wants;
    for (int q = 0; q <= static_cast<int>(vorlant_io::kLastRead); ++q) {
        const auto of = vorlant_io::wants_of(static_cast<vorlant_io::Read>(q));
        EXPECT_FALSE(of.empty()) << q;
        wants.insert(wants.end(), of.begin(), of.end());
    }
    using V = VerticalSelector;
    for (const auto& [field, level] : std::vector<std::pair<CanonicalField, V>>{
             {CanonicalField::TotalPrecipitation, V::surface()},
             {CanonicalField::CategoricalRain, V::surface()},
             {CanonicalField::CategoricalFreezingRain, V::surface()},
             {CanonicalField::CategoricalIcePellets, V::surface()},
             {CanonicalField::CategoricalSnow, V::surface()},
             {CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level()},
             {CanonicalField::CompositeReflectivity, V::entire_atmosphere()},
             {CanonicalField::RadarReflectivity, V::height_above_ground(1000)},
             {CanonicalField::UpdraftHelicity, V::height_layer(2000, 5000)},
             {CanonicalField::SimulatedInfraredBrightnessTemperature, V::nominal_top()},
             {CanonicalField::PrecipitableWater, V::entire_atmosphere()}}) {
        wants.push_back(want_of(field, level));
    }
    std::size_t local = 0;
    for (const MessageWant& w : wants) {
        for (const vorlant_io::ParameterCode& c : w.candidates) {
            if (c.is_local()) {
                ++local;
                EXPECT_TRUE(c.centre == vorlant_io::kNcep || c.centre == vorlant_io::kEcmwf)
                    << int(c.discipline) << "/" << int(c.category) << "/" << int(c.number);
            }
            const bool ecmwf_precipitation = c.centre == vorlant_io::kEcmwf && c.number == 193;
            EXPECT_EQ(c.to_unit, ecmwf_precipitation ? 1000.0 : 1.0);
        }
    }
    EXPECT_GT(local, 10u);
}
