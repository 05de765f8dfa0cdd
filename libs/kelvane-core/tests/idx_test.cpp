/*
 * Runs text inventories through parse_idx or parse_inventory and checks the resulting entries,
 * then hands those entries to find_entries and byte_ranges, the path from a field pattern to the
 * bytes to download. The selection is a list of pointers into the parsed vector, so that vector
 * must stay alive and unchanged while the pointers are in use. Small hand-written inventories pin
 * down the parsing, matching and range rules. Two further tests have Python scripts write an index
 * and cut a real GRIB2 file with it; the script paths are relative, so those tests depend on the
 * working directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "kelvane_core/download/idx.hpp"
#include "support/loopback.hpp"

namespace idx = kelvane_core::download::idx;
using idx::IdxEntry;
using idx::kOpenEnd;

namespace {

// Reduces the entries to their offsets in order. The sample lines carry distinct offsets, so the
// result shows which of them were kept.
std::vector<std::uint64_t> offsets(const std::vector<IdxEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.byte_offset);
    return out;
}

}  // namespace

TEST(ParseIdx, LineEndsBlankLinesAndMalformedLines) {
    const std::string lines = "1:0:d=2024010100:TMP:2 m above ground:anl:\n"
                              "   \n"
                              "2:100:d=2024010100:UGRD:10 m above ground\n"       // five fields: skipped
                              "x:150:d=2024010100:VGRD:10 m above ground:anl:\n"  // number not numeric
                              "3:-5:d=2024010100:VGRD:10 m above ground:anl:\n"   // offset not numeric
                              "4:+200:d=2024010100:HGT:500 mb:anl:\n"
                              "\n";
    const auto a = idx::parse_idx(lines);
    // A leading plus is accepted, so "+200" reads as 200, while "-5" costs its line the entry. Of
    // the five lines with text, the first and the last remain.
    EXPECT_EQ(offsets(a), (std::vector<std::uint64_t>{0, 200}));

    std::string crlf;
    for (char c : lines) {
        if (c == '\n') crlf += "\r\n";
        else crlf.push_back(c);
    }
    EXPECT_EQ(idx::parse_idx(crlf), a);
    // The text ends in two line feeds, one closing the last entry and one for the blank line.
    // Cutting both leaves the last entry ending at its colon, and it must still be parsed.
    EXPECT_EQ(idx::parse_idx(lines.substr(0, lines.size() - 2)), a);  // no final line end
    EXPECT_TRUE(idx::parse_idx("").empty());
    // 4294967296 is 2^32, one more than 32 bits can hold. It is valid as a byte offset but not as
    // a message number, so one of the two lines is left.
    EXPECT_TRUE(idx::parse_idx("1:4294967296:d=1:TMP:x:anl:\n4294967296:0:d=1:TMP:x:anl:").size() == 1);
}

TEST(ParseIdx, FieldsOfOneLine) {
    // An empty optional is an expectation too: the parser must leave that field unset.
    struct Case {
        std::string line;
        std::uint32_t number;
        std::string date, variable, level, forecast;
        std::optional<std::string> statistic;
        std::optional<std::uint32_t> member;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> hours;
    };
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // The rows differ in small ways that matter. "7.2" gives message 7. The date is taken with or
    // without "d=". ENS=+1 and ENS=-2 give members 1 and 2, so the sign is dropped, and a closing
    // colon does no harm. An hour range is read before "hr" but not before "hour": "0-6 hr" gives
    // {0, 6}, "0-6 hour" nothing. The statistic comes out in lower case, and of "acc max" the
    // first word counts. In "1-2-3 hr x 4-5 hr" the malformed range is passed over for {4, 5}.
    const Case cases[] = {
        {"12:999:d=2024010106:TMP:2 m above ground:6 hour fcst:", 12, "2024010106", "TMP", "2 m above ground",
         "6 hour fcst", {}, {}, {}},
        {"7.2:5:d=2024010100:VGRD:10 m above ground:anl:", 7, "2024010100", "VGRD", "10 m above ground", "anl", {}, {}, {}},
        {"1:0:d=2024010100:HGT:500 mb:anl:ENS=+1", 1, "2024010100", "HGT", "500 mb", "anl", {}, 1u, {}},
        {"1:0:d=2024010100:HGT:500 mb:anl:ENS=-2", 1, "2024010100", "HGT", "500 mb", "anl", {}, 2u, {}},
        {"1:0:d=2024010100:HGT:500 mb:anl:ENS=+1:", 1, "2024010100", "HGT", "500 mb", "anl", {}, 1u, {}},
        {"1:0:d=2024010100:HGT:500 mb:anl:ENS=low-res ctl", 1, "2024010100", "HGT", "500 mb", "anl", {}, {}, {}},
        {"3:0:2024010100:APCP:surface:0-6 hour acc fcst:", 3, "2024010100", "APCP", "surface", "0-6 hour acc fcst",
         "acc", {}, {}},
        {"3:0:d=1:APCP:surface:0-6 hr acc fcst:", 3, "1", "APCP", "surface", "0-6 hr acc fcst", "acc", {}, P{0, 6}},
        {"3:0:d=1:TMAX:2 m above ground:5-6 hour max fcst:", 3, "1", "TMAX", "2 m above ground", "5-6 hour max fcst",
         "max", {}, {}},
        {"3:0:d=1:APCP:surface:0-1 day Acc", 3, "1", "APCP", "surface", "0-1 day Acc", "acc", {}, {}},
        {"3:0:d=1:X:surface:0-6 hr acc max fcst:", 3, "1", "X", "surface", "0-6 hr acc max fcst", "acc", {}, P{0, 6}},
        {"3:0:d=1:X:surface:1-2-3 hr x 4-5 hr:", 3, "1", "X", "surface", "1-2-3 hr x 4-5 hr", {}, {}, P{4, 5}},
        // Everything after the sixth colon stays in the seventh field.
        {"5:10:d=1:X: a b :fc:ENS=+3:extra:more", 5, "1", "X", " a b ", "fc", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto entries = idx::parse_idx(c.line);
        // Ends the test before entries[0] would be read from an empty vector.
        ASSERT_EQ(entries.size(), 1u) << c.line;
        const IdxEntry& e = entries[0];
        EXPECT_EQ(e.message_number, c.number) << c.line;
        EXPECT_EQ(e.date, c.date) << c.line;
        EXPECT_EQ(e.variable, c.variable) << c.line;
        EXPECT_EQ(e.level, c.level) << c.line;
        EXPECT_EQ(e.forecast, c.forecast) << c.line;
        EXPECT_EQ(e.statistic, c.statistic) << c.line;
        EXPECT_EQ(e.ensemble_member, c.member) << c.line;
        EXPECT_EQ(e.hour_range, c.hours) << c.line;
    }
}

TEST(FindEntries, VariableExactLevelSubstring) {
    const auto entries = idx::parse_idx(
        "1:0:d=1:TMP:2 m above ground:anl:\n"
        "2:10:d=1:TMP:500 mb:anl:\n"
        "3:20:d=1:UGRD:10 m above ground:anl:\n"
        "4:30:d=1:UGRD:1500 mb:anl:\n"
        "5:40:d=1:TMPX:2 m above ground:anl:\n");
    struct Case {
        std::string pattern;
        std::vector<std::uint64_t> found;
    };
    // TMPX at offset 40 is never found by "TMP", since the variable must match whole and in the
    // same case. The level may match anywhere inside: "500 mb" finds "1500 mb". With no level, or
    // an empty one after the colon, the variable's entries at all levels are returned.
    const Case cases[] = {
        {"TMP:2 m above ground", {0}},
        {"TMP", {0, 10}},
        {"tmp", {}},
        {"UGRD:0 m above ground", {20}},
        {"UGRD:500 mb", {30}},
        {"TMP:", {0, 10}},
        {"HGT", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> got;
        for (const IdxEntry* e : idx::find_entries(entries, c.pattern)) got.push_back(e->byte_offset);
        EXPECT_EQ(got, c.found) << c.pattern;
    }
}

TEST(ByteRanges, EndsAtTheNextLargerOffset) {
    const auto entries = idx::parse_idx(
        "1:0:d=1:A:x:anl:\n2.1:100:d=1:B:x:anl:\n2.2:100:d=1:C:x:anl:\n3:250:d=1:D:x:anl:\n");
    ASSERT_EQ(entries.size(), 4u);
    using R = std::vector<idx::ByteRange>;
    // Entry 2.2 also starts at 100, so the search goes on to 250 and the inclusive end is 249.
    // Taking simply the following entry would give an end of 99, before the start.
    EXPECT_EQ(idx::byte_ranges(entries, {&entries[1]}), (R{{100, 249}}));
    EXPECT_EQ(idx::byte_ranges(entries, {&entries[3]}), (R{{250, kOpenEnd}}));
    // One range comes back for each selected entry, even when two are equal; they are not merged
    // here.
    EXPECT_EQ(idx::byte_ranges(entries, {&entries[1], &entries[2]}), (R{{100, 249}, {100, 249}}));
    // Results keep the order of the selection, not of the offsets. Ends are still looked up among
    // all entries, so the range from 0 stops at 99 although the entry at 100 was not selected.
    EXPECT_EQ(idx::byte_ranges(entries, {&entries[3], &entries[0]}), (R{{250, kOpenEnd}, {0, 99}}));
    EXPECT_TRUE(idx::byte_ranges(entries, {}).empty());
}

// An inventory written from ecCodes' offsets of a real GFS file: every range
// must hold exactly one whole GRIB2 message (from "GRIB" to "7777", as long
// as its section 0 says), sub-messages share the range of their message, and
// consecutive messages give contiguous ranges that join into one span.
TEST(ByteRanges, RealGfsInventoryCutsWholeMessages) {
    const std::filesystem::path grib = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";
    kelvane_test::TempDir dir;
    const std::string command =
        "/usr/bin/python3 tests/fixtures/make_idx.py " + grib.string() + " > " + (dir / "gfs.idx").string();
    // Stops here if the script fails, before its output is read.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string file = kelvane_test::read_file(grib);
    const auto entries = idx::parse_idx(kelvane_test::read_file(dir / "gfs.idx"));
    ASSERT_EQ(entries.size(), 343u);

    std::vector<const IdxEntry*> all;
    for (const auto& e : entries) all.push_back(&e);
    const auto ranges = idx::byte_ranges(entries, all);
    std::set<std::uint64_t> starts;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        auto [start, end] = ranges[i];
        // The last message has no following offset, so the file's last byte stands in as its
        // inclusive end.
        if (end == kOpenEnd) end = file.size() - 1;
        // Must come before the view is made, because string_view does not check that its range
        // lies inside the file.
        ASSERT_LT(end, file.size());
        const std::string_view message(file.data() + start, end - start + 1);
        EXPECT_TRUE(message.starts_with("GRIB") && message.ends_with("7777")) << i;
        std::uint64_t total = 0;
        // Bytes 8 to 15 of a GRIB2 message hold its total length, highest byte first. The cast
        // matters where char is signed: a byte of 0x80 or more would otherwise become negative and
        // set all the higher bits of the sum.
        for (int b = 8; b < 16; ++b) total = total << 8 | static_cast<unsigned char>(message[b]);
        EXPECT_EQ(total, message.size()) << i;
        starts.insert(start);
    }
    // The set keeps a shared start once, which leaves 307 messages for 343 fields.
    EXPECT_EQ(starts.size(), 343u - 36u);  // 36 second fields share their message
    EXPECT_EQ(ranges.back().second, kOpenEnd);

    // UGRD and VGRD of 10 mb are one message (4.1, 4.2); with HGT, TMP and RH
    // of 10 mb they are four consecutive messages.
    const auto wind = idx::find_entries(entries, "UGRD:10 mb");
    ASSERT_EQ(wind.size(), 1u);
    EXPECT_EQ(idx::byte_ranges(entries, wind), idx::byte_ranges(entries, idx::find_entries(entries, "VGRD:10 mb")));
    std::vector<const IdxEntry*> run;
    for (const char* p : {"HGT:10 mb", "TMP:10 mb", "RH:10 mb", "UGRD:10 mb"}) {
        const auto found = idx::find_entries(entries, p);
        ASSERT_FALSE(found.empty()) << p;
        run.push_back(found.front());
    }
    const auto consecutive = idx::byte_ranges(entries, run);
    // Ends are inclusive, so end + 1 equal to the next start means neither gap nor overlap.
    for (std::size_t i = 1; i < consecutive.size(); ++i)
        EXPECT_EQ(consecutive[i - 1].second + 1, consecutive[i].first);
    EXPECT_EQ(consecutive.front().first, 0u);
    EXPECT_EQ(consecutive.back().second, 42315u);  // one byte before message 5
}

// ECMWF's JSON-lines index: one object per message, named as NCEP's
// inventory names the same field, ranges from the stated offset and length.
TEST(JsonIndex, LinesNamedAsNcepNamesThem) {
    const std::string text =
        R"({"date": "20240301", "time": "0000", "step": "6", "levtype": "sfc", "param": "2t", "_offset": 0, "_length": 100})"
        "\n\n"
        R"({"date": "20240301", "time": "1200", "step": "6", "levtype": "pl", "levelist": "500", "param": "t", "_offset": 100, "_length": 50})"
        "\r\n"
        R"({"levtype": "sfc", "param": "tp", "_offset": 150, "_length": 0})"  // no length: left out
        "\n"
        R"({"levtype": "sfc", "param": "tcwv", "_offset": 150.5, "_length": 9})"  // no whole offset
        "\n"
        "not json\n"
        R"(["an", "array"])"
        "\n"
        R"({"levtype": "sfc", "param": "tp", "_offset": 150, "_length": 70})"
        "\n"
        R"({"levtype": "sol", "param": "vsw", "levelist": "1", "_offset": 220, "_length": 30})";
    // The same function also reads the colon-separated form at the end of this test; the caller
    // does not name the format.
    const auto entries = idx::parse_inventory(text);
    struct Want {
        std::uint32_t number;
        std::uint64_t offset, length;
        const char* variable;
        const char* level;
        const char* date;
    };
    // Numbers count the lines with text, including rejected ones, but not blank lines: four
    // rejected lines after message 2 make the next one 7. The date is joined with the first two
    // digits of the time, so 20240301 and 1200 give 2024030112, and it stays empty when the line
    // has none. A parameter such as vsw keeps its own name and its levtype as level, without the
    // levelist.
    const Want want[] = {{1, 0, 100, "TMP", "2 m above ground", "2024030100"},
                         {2, 100, 50, "TMP", "500 mb", "2024030112"},
                         {7, 150, 70, "APCP", "surface", ""},
                         {8, 220, 30, "vsw", "sol", ""}};
    ASSERT_EQ(entries.size(), std::size(want));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].message_number, want[i].number);
        EXPECT_EQ(entries[i].byte_offset, want[i].offset);
        EXPECT_EQ(entries[i].byte_length, want[i].length);
        EXPECT_EQ(entries[i].variable, want[i].variable);
        EXPECT_EQ(entries[i].level, want[i].level);
        EXPECT_EQ(entries[i].date, want[i].date);
    }
    EXPECT_EQ(entries[0].forecast, "6 hour fcst");
    // A range is the message's own bytes, whatever follows it.
    EXPECT_EQ(idx::byte_ranges(entries, {&entries[2], &entries[0]}),
              (std::vector<idx::ByteRange>{{150, 219}, {0, 99}}));
    // The short inventory is read as before.
    EXPECT_EQ(idx::parse_inventory("1:0:d=2024010100:TMP:2 m above ground:anl:\n").size(), 1u);
}

// A file ecCodes wrote with ECMWF's encodings and its index: every range
// holds one whole message, and the patterns of the maps find ECMWF's
// parameters (ecCodes' shortName and MARS keys are the oracle of the index).
TEST(JsonIndex, RealEcmwfEncodingsCutWholeMessages) {
    kelvane_test::TempDir dir;
    const std::string command = "/usr/bin/python3 tests/fixtures/make_ecmwf_index.py " + (dir / "f.grib2").string() +
                                " " + (dir / "f.index").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string file = kelvane_test::read_file(dir / "f.grib2");
    const auto entries = idx::parse_inventory(kelvane_test::read_file(dir / "f.index"));
    ASSERT_EQ(entries.size(), 6u);
    // "ro:sfc" searches by ECMWF's own parameter name and level type, the others by NCEP's names.
    for (const char* pattern : {"TMP:2 m above ground", "APCP:surface", "PWAT:entire atmosphere", "TMP:500 mb",
                                "HGT:500 mb", "ro:sfc"}) {
        const auto found = idx::find_entries(entries, pattern);
        ASSERT_EQ(found.size(), 1u) << pattern;
        // The pair is copied out of a temporary vector that is gone after this line; binding by
        // reference would leave start and end dangling.
        const auto [start, end] = idx::byte_ranges(entries, found).front();
        // No substitute for kOpenEnd is needed as in the GFS test: the stated length closes the
        // range of the last message too.
        ASSERT_LT(end, file.size());
        const std::string_view message(file.data() + start, end - start + 1);
        EXPECT_TRUE(message.starts_with("GRIB") && message.ends_with("7777")) << pattern;
    }
}
