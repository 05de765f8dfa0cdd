// Whether fetched bytes are the model file a request asked for: hand-made
// messages for each rule, and the real GFS file of python-grib-doc (its
// ecCodes listing: 303 fields valid at f120 and 40 statistics over 114-120,
// all of the run 2011-01-10 12z).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "io_test_support.hpp"
#include "vorlant_io/model_file_check.hpp"

namespace {

using namespace vorlant_io_test;
namespace g = tarnwell_test;
using vorlant_io::model_file_mismatch;

// One field of run 2024-01-15 12z: product template `pdt`, forecast time
// `time` in `unit` (code table 4.4); for a statistic (4.8), a range of
// `range` hours, which ends at the given day and hour when `end_hour` is
// given (else no end is stated).
struct Field {
    // Designated initialisers must follow declaration order, so a case names these members from
    // pdt down to run_hour. A bare Field{} is an analysis: template 0 at hour 0.
    std::uint16_t pdt = 0;
    std::uint32_t time = 0;
    std::uint8_t unit = 1;
    std::optional<std::uint32_t> end_day{}, end_hour{};
    std::uint32_t range = 0;
    std::uint32_t run_day = 15, run_hour = 12;

    // The positions below are the octet numbers of GRIB2 section 4, counted from 1. Year 2024 and
    // month 1 are fixed, so a stated end has to fall in January 2024.
    [[nodiscard]] std::string bytes() const {
        // Template 8 is template 0 plus 24 octets for the end time and the range. Any other pdt,
        // 48 included, gets the short 34-octet form, and its end and range members are ignored.
        g::Octets p = g::product(pdt, pdt == 8 ? 58 : 34);
        g::set8(p, 18, unit);
        g::set32(p, 19, time);
        if (pdt == 8) {
            // Only end_hour decides whether an end is written; an end_day alone has no effect.
            if (end_hour) {
                g::set16(p, 35, 2024);
                g::set8(p, 37, 1);
                // The default day is the literal 15, not run_day, so a case with another run day
                // must give end_day itself.
                g::set8(p, 38, end_day.value_or(15));
                g::set8(p, 39, *end_hour);
            }
            // Unit 1 means hours, so range is in hours whatever `unit` says about the forecast
            // time.
            g::set8(p, 49, 1);
            g::set32(p, 50, range);
        }
        // Two sections are enough for the check. With the 16-octet indicator and the 4-octet end
        // marker, a template 0 message is 16 + 21 + 34 + 4 = 75 octets, the msg_end quoted by the
        // cut-short case.
        const g::Octets m = g::message({g::identification(2024, 1, run_day, run_hour), p});
        return {m.begin(), m.end()};
    }
};

// An empty result means the bytes were accepted; otherwise it is the reason for refusal.
std::optional<std::string> check(const FetchRequest& request, std::string_view bytes) {
    return model_file_mismatch(request, bytes_of(bytes));
}

TEST(ModelFileCheck, RunAndHourOfEveryMessage) {
    const auto f6 = request_for(ModelId::Hrrr, "20240115", 12, 6, "sfc");
    const auto f0 = request_for(ModelId::Hrrr, "20240115", 12, 0, "sfc");
    struct Case {
        const char* what;
        FetchRequest request;
        std::string bytes;
        // Compared as a whole, so rewording a refusal in the checker breaks its case here.
        std::optional<std::string> why;
    };
    const std::string six = Field{.time = 6}.bytes();
    // A statistic counts at its end: run 12z with an end at 06z on day 16 is hour 18, and without
    // a stated end, time 5 plus range 1 is hour 6. Minutes 315 and 330 pass beside hour 6, whereas
    // 375, which is 6 h 15 min, is refused.
    const Case cases[] = {
        {"a field at the hour", f6, six, std::nullopt},
        {"an analysis", f0, Field{}.bytes(), std::nullopt},
        {"the hour in minutes", f6, Field{.time = 360, .unit = 0}.bytes(), std::nullopt},
        {"the hour in 3-hour steps", f6, Field{.time = 2, .unit = 10}.bytes(), std::nullopt},
        {"an accumulation ending at the hour", f6, Field{.pdt = 8, .time = 0, .end_hour = 18, .range = 6}.bytes(), std::nullopt},
        {"an accumulation ending the next day", request_for(ModelId::Gfs, "20240115", 12, 18, "pgrb2.0p25"),
         Field{.pdt = 8, .time = 12, .end_day = 16, .end_hour = 6, .range = 6}.bytes(), std::nullopt},
        {"an accumulation stating only its range", f6, Field{.pdt = 8, .time = 5, .range = 1}.bytes(), std::nullopt},
        {"the quarter hours of a sub-hourly file", f6,
         Field{.time = 315, .unit = 0}.bytes() + Field{.time = 330, .unit = 0}.bytes() + six, std::nullopt},
        {"a template whose time is not read here", f6, Field{.pdt = 48, .time = 99}.bytes(), std::nullopt},
        {"an error page", f6, "<html><body>503 Service Unavailable</body></html>", "it holds no GRIB2 message"},
        {"nothing at all", f6, "", "it holds no GRIB2 message"},
        {"a message cut short", f6, six.substr(0, 60),
         "it is not GRIB2 (Parse error: Message extends beyond file: msg_end=75, file_len=60)"},
        {"another hour", f6, Field{.time = 5}.bytes(), "it holds a message for forecast hour 5, not 6"},
        {"another hour beside the right one", f6, six + Field{.time = 9}.bytes(),
         "it holds a message for forecast hour 9, not 6"},
        {"the hour before in minutes", f6, Field{.time = 300, .unit = 0}.bytes(),
         "it holds a message for forecast hour 5, not 6"},
        {"a quarter hour past the hour", f6, Field{.time = 375, .unit = 0}.bytes(),
         "it holds a message for forecast hour 6 h 15 min, not 6"},
        {"an accumulation ending an hour early", f6, Field{.pdt = 8, .time = 0, .end_hour = 17, .range = 5}.bytes(),
         "it holds a message for forecast hour 5, not 6"},
        {"another cycle", f6, Field{.time = 6, .run_hour = 6}.bytes(),
         "it holds a message of run 20240115 06z, not 20240115 12z"},
        {"another day", f6, six + Field{.time = 6, .run_day = 14}.bytes(),
         "it holds a message of run 20240114 12z, not 20240115 12z"},
        // The SREF files of every hour hold every hour; their run still counts.
        {"every hour of a run", request_for(ModelId::Sref, "20240115", 12, 6, "ensprod/pgrb212/mean_3hrly"),
         Field{.time = 3}.bytes() + Field{.time = 87}.bytes(), std::nullopt},
        {"every hour of another run", request_for(ModelId::Sref, "20240115", 12, 6, "ensprod/pgrb212/mean_3hrly"),
         Field{.time = 3, .run_hour = 9}.bytes(), "it holds a message of run 20240115 09z, not 20240115 12z"},
        // What is not GRIB2 at all is not looked at here.
        {"WRF output", request_for(ModelId::WrfGdex, "20240115", 12, 6, "d01"), "CDF\x01", std::nullopt},
        {"a local archive file", request_for(ModelId::Aifs, "20240115", 12, 6, "sfc"), "\x89HDF\r\n\x1a\nlat lon t2m",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining cases run after a failure, and `what` tells which one failed.
        EXPECT_EQ(check(c.request, c.bytes), c.why) << c.what;
    }
}

TEST(ModelFileCheck, TheRealGfsFileIsItsOwnHourOnly) {
    std::ifstream in("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2", std::ios::binary);
    // Stops here because an unopened file would read as empty and fail below with a misleading "it
    // holds no GRIB2 message".
    ASSERT_TRUE(in) << "python-grib-doc is installed";
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    // The statistics over 114-120 pass as hour 120. The request's 0p25 product against a 2p5deg
    // file shows that the grid is not compared.
    EXPECT_EQ(check(request_for(ModelId::Gfs, "20110110", 12, 120, "pgrb2.0p25"), file), std::nullopt);
    // Hour 117 lies inside the 114-120 window and is still refused.
    EXPECT_EQ(check(request_for(ModelId::Gfs, "20110110", 12, 117, "pgrb2.0p25"), file),
              "it holds a message for forecast hour 120, not 117");
    // The forecast hour agrees here, so only the run can cause the refusal.
    EXPECT_EQ(check(request_for(ModelId::Gfs, "20110110", 18, 120, "pgrb2.0p25"), file),
              "it holds a message of run 20110110 12z, not 20110110 18z");
}

}  // namespace
