// The section walk and the header templates, on hand-made messages.

#include <gtest/gtest.h>

#include "grib_builder.hpp"
#include "tarnwell/grib2/parser.hpp"

using namespace tarnwell_test;
using tarnwell::grib2::parser::Bytes;
using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::Grib2File;

namespace {

// Every parse is also made headers only: the same fields without their
// bitmaps and data, or the same error.
Grib2File parse_ok(const Octets& bytes) {
    auto r = Grib2File::from_bytes(bytes);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a Grib2File. The conditional keeps error() from being called on a parse that
    // succeeded.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    const auto headers = Grib2File::headers_from_bytes(bytes);
    EXPECT_TRUE(headers.has_value());
    if (r && headers) {
        EXPECT_EQ(headers->messages.size(), r->messages.size());
        // The loop stops at the shorter list, so a difference in count is reported once by the
        // check above and never leads to an index past the end.
        for (std::size_t i = 0; i < std::min(headers->messages.size(), r->messages.size()); ++i) {
            const auto& h = headers->messages[i];
            const auto& m = r->messages[i];
            EXPECT_EQ(h.discipline, m.discipline);
            EXPECT_EQ(h.reference_time, m.reference_time);
            EXPECT_EQ(h.centre, m.centre);
            EXPECT_EQ(h.local_tables_version, m.local_tables_version);
            EXPECT_EQ(h.grid, m.grid);
            EXPECT_EQ(h.product, m.product);
            EXPECT_EQ(h.data_representation, m.data_representation);
            EXPECT_FALSE(h.bitmap.has_value());
            EXPECT_TRUE(h.data.empty());
        }
    }
    // After a failed parse the caller gets a file without messages. Callers that read a field
    // therefore check the count with ASSERT_EQ first or use at(0), which throws on an empty list.
    return r ? std::move(*r) : Grib2File{};
}

// Returns the error text of a buffer that must not parse. The full and the headers-only parse have
// to refuse it with the same words, so a check that runs in only one of them shows up here.
std::string parse_error(const Octets& bytes) {
    auto r = Grib2File::from_bytes(bytes);
    EXPECT_FALSE(r.has_value());
    const auto headers = Grib2File::headers_from_bytes(bytes);
    EXPECT_FALSE(headers.has_value());
    if (!r && !headers) {
        EXPECT_EQ(headers.error().message(), r.error().message());
    }
    // If the buffer parsed after all, the placeholder differs from every expected text, so the
    // caller's comparison fails as well and names its case.
    return r ? std::string("(parsed)") : r.error().message();
}

// The usual valid message: 3 x 2 = 6 points of 8 bits each, hence six data octets. Other tests
// damage copies of it or join several, so it has to stay free of errors itself.
Octets one_field() {
    return message({identification(), latlon_grid(3, 2, 10000000, 350000000, 12000000, 10000000), product(),
                    simple_packing(6, 1.0f, 0, 0, 8), data({1, 2, 3, 4, 5, 6})});
}

// Joins the parts in the order given, with nothing between them, so the offset of a part is the
// sum of the sizes before it.
Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const Octets& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Parser, FindsMessagesAmongOtherBytes) {
    // The GRIZ in here shares three letters with the marker, so the search has to go on after a
    // partial match.
    const Octets junk{'x', 'G', 'R', 'I', 'Z', 0, 1};
    struct Case {
        const char* what;
        Octets bytes;
        std::size_t messages;
    };
    // The count is of fields, not of GRIB markers. A product section makes a field even where no
    // data follows, while a message with a grid and a packing but no product section gives none
    // and is still no error.
    const Case cases[] = {
        {"15 bytes", Octets(15, 'G'), 0},
        {"16 bytes without GRIB", Octets(16, 0), 0},
        {"one message", one_field(), 1},
        {"junk before, between and after", concat({junk, one_field(), junk, one_field(), junk}), 2},
        {"a field without data", message({latlon_grid(3, 2, 0, 0, 1, 2), product()}), 1},
        {"no product section", message({latlon_grid(3, 2, 0, 0, 1, 2), simple_packing(6, 0, 0, 0, 8)}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_ok(c.bytes).messages.size(), c.messages) << c.what;
    }
}

// Each buffer breaks one rule, and the complete error text is compared, so a change of wording in
// the parser has to be made here too. Offsets and lengths are computed from the buffers where they
// depend on the size of the built message.
TEST(Parser, StructuralErrorsAbortTheWholeBuffer) {
    Octets beyond = one_field();
    // Octets 8 to 15, counted from 0, hold the total length with the most significant octet first,
    // so raising the last one adds 1 to the length as long as it is below 255.
    beyond[15] += 1;  // total length one byte past the buffer
    Octets zero_length = one_field();
    for (int i = 8; i < 16; ++i) zero_length[i] = 0;
    // A section starts with a length of four octets and a number of one, so a stated length of 4
    // cannot even cover that header. It is the first section, right after the 16 octets of section
    // 0, which gives the offset in the expected text.
    Octets bad_section = message({section(3, 4)});
    // The message is built without its end section, then gets three more octets, fewer than the
    // five of a section header.
    Octets truncated_header = message({identification()}, 2, 0, false);
    truncated_header.insert(truncated_header.end() - 0, {0, 0, 0});
    // Writes the new size over the total length, from the highest octet (shift 56) to the lowest
    // (shift 0). Without this the message would end before the three added octets and the walk
    // would not reach them.
    for (int i = 0; i < 8; ++i) truncated_header[8 + i] = static_cast<std::uint8_t>(truncated_header.size() >> (56 - 8 * i));
    // The first message's length covers the second as well: before, the
    // walk stopped at the first end section and the second message was lost
    // without a word.
    const std::size_t one = one_field().size();
    Octets swallowing = concat({one_field(), one_field()});
    for (int i = 0; i < 8; ++i) swallowing[8 + i] = static_cast<std::uint8_t>((2 * one) >> (56 - 8 * i));
    Octets tail = one_field();
    // These are 16 octets, a whole section 0 with edition 2, so they are taken for a message and
    // their length of 0 is an error. A shorter tail is ignored, as the test of the message ranges
    // shows.
    tail.insert(tail.end(), {'G', 'R', 'I', 'B', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});  // length 0 after the first

    struct Case {
        const char* what;
        Octets bytes;
        std::string message;
    };
    // Dates are checked against the calendar: 2023 is no leap year, so it has no 29 February.
    // Hours end at 23 and seconds at 59, so a leap second written as 60 is refused. The short
    // sections end before fields the parser must read; a section 6 of 5 octets, for instance, has
    // no room for the bitmap indicator in octet 6.
    const Case cases[] = {
        {"edition 1", message({identification()}, 1), "Parse error: Unsupported GRIB edition: 1"},
        {"beyond the buffer", beyond,
         "Parse error: Message extends beyond file: msg_end=" + std::to_string(beyond.size() + 1) +
             ", file_len=" + std::to_string(beyond.size())},
        {"section length 4", bad_section, "Parse error: Invalid section 3 length: 4 at offset 16"},
        {"truncated section header", truncated_header, "Parse error: Truncated section header"},
        {"a length that swallows the next message", swallowing,
         "Parse error: Message at offset 0 states a length of " + std::to_string(2 * one) +
             " bytes, but its end section closes it after " + std::to_string(one)},
        {"total length 0", tail, "Parse error: Invalid message length: 0 at offset " + std::to_string(one_field().size())},
        {"31 April", message({identification(2024, 4, 31)}), "Parse error: Invalid date: 2024-4-31"},
        {"29 February 2023", message({identification(2023, 2, 29)}), "Parse error: Invalid date: 2023-2-29"},
        {"month 0", message({identification(2024, 0, 1)}), "Parse error: Invalid date: 2024-0-1"},
        {"24 o'clock", message({identification(2024, 5, 17, 24)}), "Parse error: Invalid time: 24:0:0"},
        {"second 60", message({identification(2024, 5, 17, 23, 59, 60)}), "Parse error: Invalid time: 23:59:60"},
        {"short section 1", message({section(1, 18)}), "Parse error: Section 1 too short"},
        {"short section 3", message({section(3, 13)}), "Parse error: Section 3 too short"},
        {"short section 4", message({section(4, 10)}), "Parse error: Section 4 too short"},
        {"short section 5", message({section(5, 11)}), "Parse error: Section 5 too short"},
        {"section 6 of 5 octets", message({section(6, 5)}), "Parse error: Section 6 too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
    // A first message that parses is discarded with the error of the second.
    EXPECT_EQ(parse_error(concat({one_field(), message({identification(2024, 13, 1)})})),
              "Parse error: Invalid date: 2024-13-1");
}

// Compares bitmaps and data too, since both lists come from full parses. The ASSERT on the sizes
// leaves this function before the loop could index past the shorter list; the calling test goes on
// with its next case.
void expect_same_messages(const std::vector<tarnwell::grib2::parser::Grib2Message>& got,
                          const std::vector<tarnwell::grib2::parser::Grib2Message>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].discipline, want[i].discipline) << what << " " << i;
        EXPECT_EQ(got[i].reference_time, want[i].reference_time) << what << " " << i;
        EXPECT_EQ(got[i].grid, want[i].grid) << what << " " << i;
        EXPECT_EQ(got[i].product, want[i].product) << what << " " << i;
        EXPECT_EQ(got[i].data_representation, want[i].data_representation) << what << " " << i;
        EXPECT_EQ(got[i].bitmap, want[i].bitmap) << what << " " << i;
        EXPECT_EQ(got[i].data, want[i].data) << what << " " << i;
    }
}

// Parsing every message range on its own (as a decode on several threads
// does) gives the messages of the whole buffer, in its order.
TEST(Parser, MessageRangesParseToTheMessagesOfTheWholeBuffer) {
    const Octets junk{'x', 'G', 'R', 'I', 'Z', 0, 1};
    // One message with two fields on the same grid. The second field has no section 5 and takes
    // over the first one's bitmap through indicator 254, so both fields have to be parsed from the
    // same range.
    const Octets second = message({identification(2023, 1, 2), latlon_grid(2, 1, 0, 0, 1, 2), product(8),
                                   simple_packing(2, 0, 0, 0, 8), bitmap({1, 1}), data({9, 8}), product(0),
                                   bitmap_indicator(254), data({7, 6})},
                                  2, 10);
    Octets short_tail = one_field();
    short_tail.insert(short_tail.end(), {'G', 'R', 'I', 'B', 0, 0, 0});  // too short to be a message: ignored
    struct Case {
        const char* what;
        Octets bytes;
        std::size_t ranges;
    };
    // Ranges count messages in the file, not fields. The case with junk has three ranges but 1 + 2
    // + 1 = 4 parsed fields, and a message without a product section keeps its range although it
    // gives no field.
    const Case cases[] = {
        {"15 bytes", Octets(15, 'G'), 0},
        {"no GRIB", Octets(40, 0), 0},
        {"one message", one_field(), 1},
        {"junk before, between and after", concat({junk, one_field(), junk, second, junk, one_field(), junk}), 3},
        {"a short tail", short_tail, 1},
        {"a message without product section", concat({message({latlon_grid(3, 2, 0, 0, 1, 2)}), second}), 2},
    };
    for (const Case& c : cases) {
        const auto ranges = Grib2File::message_ranges(c.bytes);
        ASSERT_TRUE(ranges) << c.what << ": " << ranges.error().message();
        EXPECT_EQ(ranges->size(), c.ranges) << c.what;
        std::vector<tarnwell::grib2::parser::Grib2Message> each;
        for (Bytes r : *ranges) {
            // A range starts at its own marker, so junk in front of a message belongs to no range.
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r.data()), 4), "GRIB") << c.what;
            // The range is copied into a buffer of its own, so its parse cannot lean on octets of
            // a neighbouring message. The loop keeps the temporary file alive because it binds to
            // a member of it, which makes moving the messages out valid.
            for (auto& m : parse_ok(Octets(r.begin(), r.end())).messages) each.push_back(std::move(m));
        }
        expect_same_messages(each, parse_ok(c.bytes).messages, c.what);
    }
}

// A header that cannot be walked fails the ranges with the whole buffer's
// text; errors inside a message's sections show only when it is parsed.
TEST(Parser, MessageRangesFailOnTheHeaderErrorsOfTheWholeBuffer) {
    Octets beyond = concat({one_field(), one_field()});
    // Damages the second message only: its length field starts 8 octets after the end of the first
    // message. The ranges must fail as a whole and not return the first message alone.
    beyond[one_field().size() + 15] += 1;
    Octets zero_length = concat({one_field(), one_field()});
    for (std::size_t i = 8; i < 16; ++i) zero_length[one_field().size() + i] = 0;
    const Octets cases[] = {message({identification()}, 1), beyond, zero_length};
    for (const Octets& bytes : cases) {
        const auto ranges = Grib2File::message_ranges(bytes);
        ASSERT_FALSE(ranges);
        EXPECT_EQ(ranges.error().message(), parse_error(bytes));
    }
    // The month is in section 1, which the ranges do not check, so both ranges are returned and
    // the error appears only when the second is parsed.
    const Octets bad_date = concat({one_field(), message({identification(2024, 13, 1)})});
    const auto ranges = Grib2File::message_ranges(bad_date);
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->size(), 2u);
    // The texts can be equal because the date error names no offset. An error that does would
    // count from the start of the range here and from the start of the file there.
    EXPECT_EQ(parse_error(Octets((*ranges)[1].begin(), (*ranges)[1].end())), parse_error(bad_date));
}

TEST(Parser, AcceptsAMessageWithoutEndMarkerThatItsSectionsFill) {
    // The last argument leaves out the end section. The data section then ends exactly at the
    // stated total length, with no octets left over, and that is accepted as the end of the
    // message.
    const Octets m = message({identification(), latlon_grid(3, 2, 0, 0, 1, 2), product(), simple_packing(6, 0, 0, 0, 8),
                              data({1, 2, 3, 4, 5, 6})},
                             2, 0, false);
    EXPECT_EQ(parse_ok(m).messages.size(), 1u);
}

TEST(Parser, ReadsTheHeaderOfAField) {
    // The values differ from one another and mostly from the defaults, so a field read from the
    // wrong octets shows. The negative binary scale also tests the sign.
    const Grib2File f = parse_ok(message({identification(2023, 12, 31, 18, 30, 15),
                                          latlon_grid(3, 2, 10000000, 350000000, 12000000, 10000000), product(),
                                          simple_packing(6, 1.5f, -2, 3, 8), data({1, 2, 3, 4, 5, 6})},
                                         2, 10));
    ASSERT_EQ(f.messages.size(), 1u);
    const auto& m = f.messages[0];
    EXPECT_EQ(m.discipline, 10);
    EXPECT_EQ(m.reference_time, (DateTime{2023, 12, 31, 18, 30, 15}));
    EXPECT_EQ(m.grid.nx, 3u);
    EXPECT_EQ(m.grid.num_points, 6u);
    // Angles are stored in millionths of a degree: 350000000 gives 350.0 and 12000000 gives 12.0.
    EXPECT_DOUBLE_EQ(m.grid.lon1, 350.0);
    EXPECT_DOUBLE_EQ(m.grid.lat2, 12.0);
    EXPECT_EQ(m.grid.earth_semi_major, 6371229.0);
    EXPECT_EQ(m.data_representation.reference_value, 1.5f);
    EXPECT_EQ(m.data_representation.binary_scale, -2);
    EXPECT_EQ(m.data_representation.decimal_scale, 3);
    EXPECT_EQ(m.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // There is no section 6 in this message, and that reads as an absent bitmap, not as an empty
    // one.
    EXPECT_FALSE(m.bitmap.has_value());
    // Without section 1 the reference time is the default, and the centre
    // is missing.
    const Grib2File g = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), product()}));
    EXPECT_EQ(g.messages.at(0).reference_time, (DateTime{2000, 1, 1, 0, 0, 0}));
    EXPECT_EQ(g.messages.at(0).centre, tarnwell::grib2::parser::kMissingCentre);
    EXPECT_EQ(g.messages.at(0).local_tables_version, 0);
}

TEST(Parser, ReadsTheCentreItsLocalTablesAndTheSecondSurface) {
    // A local parameter number means what the originating centre's local
    // table says: ECMWF's total precipitation (0/1/193, metres, local table
    // 1) is NCEP's categorical freezing rain. Octets as ecCodes writes ECMWF's
    // tp and tcwv (its definitions: grib2/localConcepts/ecmf/paramId.def,
    // grib2/paramId.def).
    struct Case {
        std::uint16_t centre;
        std::uint8_t local;
        std::uint8_t second;  // octet 29 of section 4
    };
    // The cases vary centre and local table version separately, so neither can be derived from the
    // other. 255 is the code for a missing second surface and has to come through unchanged.
    for (const Case c : {Case{98, 1, 255}, Case{7, 1, 8}, Case{98, 0, 8}}) {
        Octets id = identification();
        // The set helpers count octets from 1, as the GRIB tables do: the centre is in octets 6
        // and 7, the local table version in octet 11.
        set16(id, 6, c.centre);
        set8(id, 11, c.local);
        Octets p = product();
        set8(p, 29, c.second);
        const Grib2File f = parse_ok(message({id, latlon_grid(1, 1, 0, 0, 0, 0), p}));
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0].centre, c.centre);
        EXPECT_EQ(f.messages[0].local_tables_version, c.local);
        EXPECT_EQ(f.messages[0].product.second_surface_type, c.second);
    }
    // A product section too short for octet 29 has no second surface.
    const Grib2File f = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), product(0, 28)}));
    // The short section gives the same 255 as a section that states the surface is missing, so
    // users of the field need only one test.
    EXPECT_EQ(f.messages.at(0).product.second_surface_type, 255);
}

TEST(Parser, RepeatedProductSectionsShareTheGridAndReuseTheBitmap) {
    // A field is complete when the next product section or the end of the message comes. The first
    // field has its own packing, bitmap and data, the second reuses the bitmap through indicator
    // 254, and the third has a product section only.
    const Grib2File f = parse_ok(message({latlon_grid(2, 2, 0, 0, 1000000, 1000000), product(8),
                                          simple_packing(3, 0, 0, 0, 8), bitmap({1, 0, 1, 1}), data({1, 2, 3}),
                                          product(0), bitmap_indicator(254), data({7}), product(1)}));
    ASSERT_EQ(f.messages.size(), 3u);
    EXPECT_EQ(f.messages[0].grid, f.messages[1].grid);
    EXPECT_EQ(f.messages[0].product.template_number, 8);
    EXPECT_EQ(f.messages[1].product.template_number, 0);
    // The second field has no section 5: its representation is all zero,
    // not the first field's.
    EXPECT_EQ(f.messages[1].data_representation, tarnwell::grib2::parser::DataRepresentation{});
    ASSERT_TRUE(f.messages[1].bitmap.has_value());
    EXPECT_EQ(*f.messages[1].bitmap, *f.messages[0].bitmap);
    EXPECT_EQ(f.messages[0].bitmap->size(), 8u);  // padding bits included
    EXPECT_EQ(f.messages[1].data, (std::vector<std::uint8_t>{7}));
    // The third field shows that nothing is carried over by itself: without a section 7 it has no
    // data, and without indicator 254 it has no bitmap, although an earlier field had one.
    EXPECT_TRUE(f.messages[2].data.empty());
    EXPECT_FALSE(f.messages[2].bitmap.has_value());
    // Indicator 254 without an earlier bitmap, and 255: no bitmap.
    for (std::uint8_t indicator : {254, 255, 3}) {
        // Each indicator gets a message of its own, so 254 has nothing to refer to. Indicator 3,
        // which stands for a bitmap defined by the centre and not sent, is accepted in the same
        // way.
        const Grib2File g = parse_ok(message({latlon_grid(2, 2, 0, 0, 1, 1), product(), bitmap_indicator(indicator)}));
        EXPECT_FALSE(g.messages.at(0).bitmap.has_value()) << int{indicator};
    }
}

TEST(Parser, AGridSectionBetweenFieldsAppliesToTheFieldsAfterIt) {
    // Grid A, two fields, grid B, one field: the second field is completed
    // on grid A before grid B replaces it.
    const Octets a = latlon_grid(4, 3, 0, 0, 2000000, 3000000);
    const Octets b = latlon_grid(2, 2, 0, 0, 1000000, 1000000);
    // The product template numbers 0, 1 and 2 and the data octets 1, 2 and 3 serve as labels, so
    // the loop below can tell which product, data and grid were put together.
    const Grib2File f = parse_ok(message({identification(), a, product(0), simple_packing(12, 0, 0, 0, 8), data({1}),
                                          product(1), simple_packing(12, 0, 0, 0, 8), data({2}), b, product(2),
                                          simple_packing(4, 0, 0, 0, 8), data({3})}));
    ASSERT_EQ(f.messages.size(), 3u);
    // Grid A has 4 columns and grid B has 2. A parser that attached the latest grid when it
    // finished a field would give 4, 2, 2.
    const std::uint32_t nx[] = {4, 4, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.messages[i].product.template_number, i);
        EXPECT_EQ(f.messages[i].grid.nx, nx[i]) << i;
        EXPECT_EQ(f.messages[i].data, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1)}));
    }
    // A grid section after the last field leaves that field on its grid.
    const Grib2File g = parse_ok(message({a, product(), data({1}), b}));
    ASSERT_EQ(g.messages.size(), 1u);
    EXPECT_EQ(g.messages[0].grid.nx, 4u);
}

// A Gaussian grid of number N has 2N latitudes from pole to pole. The rows must start on one of
// them and must not run past the last one in their direction.
TEST(Parser, GaussianRowsMustBeLatitudesOfTheGridsN) {
    // The first Gaussian latitude of N = 32 (87.863799), its sixth
    // (73.947515), and the first of N = 48 (88.572169).
    struct Case {
        std::uint32_t n, ny;
        std::int32_t lat1, lat2;
        const char* refusal;  // null: accepted
    };
    // With N = 32 there are 64 latitudes. From the sixth, rows 6 to 64 make 59, so 60 rows would
    // need a 65th. N = 16 has only 32 latitudes for 64 rows. The sub-area of 10 rows is accepted
    // although its last latitude is that of row 64, so that value is not matched with the row
    // count; in the last case it gives the direction, and no latitude lies north of the first.
    const Case cases[] = {
        {32, 64, 87863799, -87863799, nullptr},   // global
        {32, 10, 87863799, -87863799, nullptr},   // a sub-area from the first row
        {48, 96, 88572169, -88572169, nullptr},
        {48, 64, 87863799, -87863799,            // the latitudes of N = 32 under N = 48
         "Parse error: Section 3 template 40 (Gaussian): N = 48 does not fit its 64 rows from latitude 87.863799"},
        {16, 64, 87863799, -87863799,            // more rows than 2N
         "Parse error: Section 3 template 40 (Gaussian): N = 16 does not fit its 64 rows from latitude 87.863799"},
        {32, 59, 73947515, -87863799, nullptr},   // rows 6 to 64 of N = 32
        {32, 60, 73947515, -87863799,            // one row past the last latitude
         "Parse error: Section 3 template 40 (Gaussian): N = 32 does not fit its 60 rows from latitude 73.947515"},
        {32, 2, 87863799, 90000000,              // northwards from the first row
         "Parse error: Section 3 template 40 (Gaussian): N = 32 does not fit its 2 rows from latitude 87.863799"},
    };
    for (const Case& c : cases) {
        // A section 3 of template 40, filled by hand: octets 31 and 35 start the columns and rows,
        // 47 and 56 the first and last latitude in millionths of a degree, and 68 holds N.
        Octets s = section(3, 72);
        set16(s, 13, 40);
        set32(s, 31, 8);
        set32(s, 35, c.ny);
        set_signed32(s, 47, c.lat1);
        set_signed32(s, 56, c.lat2);
        set32(s, 68, c.n);
        const Octets m = message({s, product()});
        if (c.refusal) {
            EXPECT_EQ(parse_error(m), c.refusal);
        } else {
            EXPECT_EQ(parse_ok(m).messages.size(), 1u) << c.n << " " << c.ny;
        }
    }
}

TEST(Parser, LatitudeLongitudeAnglesAndUnits) {
    // Sign and magnitude with micro-degrees; then units of basic angle /
    // subdivisions.
    Octets s = latlon_grid(1, 1, -45000000, 0, 0, 0);
    EXPECT_DOUBLE_EQ(parse_ok(message({s, product()})).messages.at(0).grid.lat1, -45.0);
    // Octets 39 to 42 hold the basic angle and 43 to 46 its subdivisions. With 1 and 10 the unit
    // is a tenth of a degree, so the stored 455 reads as 45.5 and no longer as millionths.
    set32(s, 39, 1);
    set32(s, 43, 10);
    set_signed32(s, 47, 455);
    EXPECT_DOUBLE_EQ(parse_ok(message({s, product()})).messages.at(0).grid.lat1, 45.5);
}

TEST(Parser, ReducedGridsReadTheirRowListInTheWidthOctet11Gives) {
    const std::uint32_t rows = 4;
    // A reduced Gaussian grid whose list has entries of `width` octets in a
    // section of `length` octets.
    auto gaussian = [&](unsigned width, std::size_t length) {
        Octets s = section(3, length);
        set8(s, 11, width);
        set16(s, 13, 40);
        // All ones marks the number of columns as missing, because the rows of a reduced grid
        // differ in length.
        set32(s, 31, 0xFFFFFFFFu);
        set32(s, 35, rows);
        // N = 2 fits the four rows, which are 2N, and gives the row spacing of 90 / 2 = 45 degrees
        // expected below.
        set32(s, 68, 2);
        // Only entries that fit into the section whole are written. With width 2 and 79 octets the
        // fourth entry would end at octet 80, so it is left out and no write goes past the buffer.
        for (std::uint32_t i = 0; i < rows && 72 + width * (i + 1) <= length; ++i) {
            for (unsigned k = 0; k < width; ++k) {
                // Entries follow the 72 octets of the template with the most significant octet
                // first: 200 in two octets is 0x00 0xC8. The values 200 to 203 still fit into a
                // single octet, so one expected list serves all widths.
                s[72 + width * i + k] = static_cast<std::uint8_t>((200 + i) >> (8 * (width - 1 - k)));
            }
        }
        return parse_ok(message({s, product()})).messages.at(0).grid;
    };
    const std::vector<std::uint32_t> listed{200, 201, 202, 203};
    for (unsigned width : {1u, 2u, 4u}) {
        SCOPED_TRACE(width);
        const auto full = gaussian(width, 72 + width * rows);
        EXPECT_TRUE(full.is_reduced);
        EXPECT_EQ(full.points_per_row, listed);
        EXPECT_DOUBLE_EQ(full.dy, 45.0);  // 90 / N
        // One octet short of the list: reduced, without it.
        const auto short_one = gaussian(width, 72 + width * rows - 1);
        EXPECT_TRUE(short_one.is_reduced);
        // A list that is cut short is dropped entirely; the three entries that are complete are
        // not handed out as if they were all the rows.
        EXPECT_FALSE(short_one.points_per_row.has_value());
    }
    // Width 0 says there is no list, whatever follows the template.
    EXPECT_FALSE(gaussian(0, 72 + 2 * rows).points_per_row.has_value());
}

TEST(Parser, GridTemplatesShorterThanTheirMinimum) {
    struct Case {
        std::uint16_t template_number;
        std::size_t minimum;
        const char* message;
    };
    const Case cases[] = {
        {0, 72, "Parse error: Section 3 template 0 too short"},
        {1, 84, "Parse error: Section 3 template 1 (Rotated Lat/Lon) too short"},
        {10, 72, "Parse error: Section 3 template 10 (Mercator) too short"},
        {20, 65, "Parse error: Section 3 template 20 (Polar Stereographic) too short"},
        {30, 81, "Parse error: Section 3 template 30 too short"},
        {40, 72, "Parse error: Section 3 template 40 (Gaussian) too short"},
        {90, 72, "Parse error: Section 3 template 90 (Space View) too short"},
    };
    for (const Case& c : cases) {
        // Tries both sides of the limit: one octet under the minimum has to fail with the
        // template's own text, and the minimum itself has to parse.
        for (std::size_t length : {c.minimum - 1, c.minimum}) {
            Octets s = section(3, length);
            set16(s, 13, c.template_number);
            auto r = Grib2File::from_bytes(message({s, product()}));
            if (length < c.minimum) {
                ASSERT_FALSE(r.has_value()) << c.template_number;
                EXPECT_EQ(r.error().message(), c.message);
            } else {
                EXPECT_TRUE(r.has_value()) << c.template_number;
            }
        }
    }
    // Other templates keep only their size.
    Octets other = section(3, 38);
    // The columns are in octets 31 to 34 and the rows in 35 to 38, so a section of 38 octets is
    // just long enough for the size of a grid whose template is not known.
    set16(other, 13, 32769);
    set32(other, 31, 953);
    set32(other, 35, 834);
    const auto g = parse_ok(message({other, product()})).messages.at(0).grid;
    EXPECT_EQ(g.template_number, 32769);
    EXPECT_EQ(g.nx, 953u);
    EXPECT_EQ(g.ny, 834u);
}

TEST(Parser, DataRepresentationTemplates) {
    auto drs = [](std::uint16_t t, std::size_t length) {
        Octets s = section(5, length);
        set16(s, 10, t);
        return s;
    };
    struct Case {
        std::uint16_t template_number;
        std::size_t length;
        const char* error;  // nullptr: parses
    };
    // Most limits are tested in pairs, such as 19 and 20 octets for simple packing. Template
    // numbers the parser has no rule for, like 999, are no error here; whether a packing can be
    // decoded is decided by unpack_message, which refuses 200, for example.
    const Case cases[] = {
        {0, 19, "Parse error: Section 5 simple packing too short"},
        {0, 20, nullptr},
        {2, 46, "Parse error: Section 5 complex packing too short"},
        {3, 48, "Parse error: Section 5 complex+spatial too short"},
        {3, 49, nullptr},
        {42, 24, "Parse error: Section 5 CCSDS packing too short"},
        {42, 25, nullptr},
        {4, 12, nullptr},  // IEEE: only the precision code follows
        {200, 19, nullptr},  // run length packing with one level
        {999, 12, nullptr},
    };
    for (const Case& c : cases) {
        auto r = Grib2File::from_bytes(message({latlon_grid(1, 1, 0, 0, 0, 0), product(), drs(c.template_number, c.length)}));
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.template_number << "/" << c.length;
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << c.template_number << "/" << c.length;
        }
    }
    // The IEEE precision code gives the float width.
    for (auto [code, bits] : {std::pair{1, 32}, {2, 64}, {3, 128}, {0, 0}}) {
        Octets s = drs(4, 12);
        set8(s, 12, static_cast<std::uint32_t>(code));
        const auto d = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), product(), s})).messages.at(0).data_representation;
        // The parser records 128 bits and, for code 0, a width of 0 without an error. Unpacking
        // then accepts only 32 and 64.
        EXPECT_EQ(d.bits_per_value, bits) << code;
    }
}

TEST(Parser, ProductDefinitionExtras) {
    // First fixed surface: 254 as the scale factor means times 100.
    Octets p0 = product(0);
    set8(p0, 10, 2);
    set8(p0, 11, 3);
    set8(p0, 23, 100);
    // 254 is the octet of -2 in two's complement, so the surface value is 5 x 10^2 = 500.
    set8(p0, 24, 254);
    set32(p0, 25, 5);
    set32(p0, 19, 36);
    const auto a = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), p0})).messages.at(0).product;
    EXPECT_EQ(a.parameter_category, 2);
    EXPECT_EQ(a.parameter_number, 3);
    EXPECT_EQ(a.forecast_time, 36u);
    EXPECT_EQ(a.first_surface_type, 100);
    EXPECT_DOUBLE_EQ(a.first_surface_value, 500.0);

    // Template 4.8 of 57 octets: the end of the interval, not the range.
    Octets p8 = product(8, 57);
    // The end of the interval starts at octet 35 with the year; minute and second stay 0. The
    // statistical process is in octet 47 and so lies inside the 57 octets, but it and the time
    // range are read only from 58 octets on.
    set16(p8, 35, 2024);
    set8(p8, 37, 2);
    set8(p8, 38, 29);
    set8(p8, 39, 6);
    const auto b = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), p8})).messages.at(0).product;
    EXPECT_EQ(b.interval_end, (DateTime{2024, 2, 29, 6, 0, 0}));
    EXPECT_FALSE(b.statistical_process.has_value());
    Octets p8_long = product(8, 58);
    set16(p8_long, 35, 2024);
    set8(p8_long, 37, 2);
    set8(p8_long, 38, 30);  // not a date: dropped without an error
    set8(p8_long, 47, 1);
    set8(p8_long, 49, 1);
    set32(p8_long, 50, 6);
    const auto c = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), p8_long})).messages.at(0).product;
    // The same kind of invalid date in section 1 refuses the whole buffer. Here only the interval
    // end is lost, and the process and range after it are still read.
    EXPECT_FALSE(c.interval_end.has_value());
    EXPECT_EQ(c.statistical_process, 1);
    EXPECT_EQ(c.range_time_unit, 1);
    EXPECT_EQ(c.range_length, 6u);

    // Probability limits: absent when missing.
    Octets p5 = product(5, 47);
    // Octet 38 is the scale factor of the lower limit, and 255 there means missing. The upper
    // limit has scale factor 1 and value 254, which gives 254 / 10 = 25.4; as a value, 254 has no
    // special meaning. It fills octets 44 to 47, the end of the section.
    set8(p5, 37, 1);
    set8(p5, 38, 255);
    set8(p5, 43, 1);
    set32(p5, 44, 254);
    const auto d = parse_ok(message({latlon_grid(1, 1, 0, 0, 0, 0), p5})).messages.at(0).product;
    EXPECT_EQ(d.probability_type, 1);
    EXPECT_FALSE(d.lower_limit.has_value());
    EXPECT_DOUBLE_EQ(*d.upper_limit, 25.4);
}

TEST(Parser, CheckedReadersNameTheOffset) {
    const std::uint8_t bytes[3] = {1, 2, 3};
    const Bytes b(bytes);
    namespace p = tarnwell::grib2::parser;
    // An offset equal to the length is the first one refused. The wider readers need all their
    // octets inside: read_u16 at offset 2 fails although octet 2 exists.
    EXPECT_EQ(p::read_u8(b, 3).error().message(), "Parse error: read_u8: offset 3 out of range (len=3)");
    EXPECT_EQ(p::read_u16(b, 2).error().message(), "Parse error: read_u16: offset 2 out of range (len=3)");
    EXPECT_EQ(p::read_u32(b, 0).error().message(), "Parse error: read_u32: offset 0 out of range (len=3)");
    EXPECT_EQ(p::read_u64(b, 0).error().message(), "Parse error: read_u64: offset 0 out of range (len=3)");
    // The signed reader reports under the name read_u32, so the text does not tell which of the
    // two was called.
    EXPECT_EQ(p::read_signed_u32(b, 1).error().message(), "Parse error: read_u32: offset 1 out of range (len=3)");
    EXPECT_EQ(*p::read_u16(b, 1), 0x0203);
    const std::uint8_t negative[4] = {0x80, 0, 0, 5};
    // The top bit is the sign and the rest the magnitude, so 0x80000005 is -5. Read as two's
    // complement it would be -2147483643.
    EXPECT_EQ(*p::read_signed_u32(Bytes(negative), 0), -5);
}

}  // namespace
