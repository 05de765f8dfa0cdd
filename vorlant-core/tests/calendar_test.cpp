// The calendar check against the standard library's proleptic Gregorian
// calendar, for every eight-digit text from 00000000 to 99991399.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_core/ids.hpp"

TEST(CalendarCheck, AgreesWithChronoForEveryEightDigitText) {
    constexpr unsigned kYears = 10000;
    std::atomic<unsigned> next_year{0};
    std::atomic<long> mismatches{0};
    std::atomic<long> valid{0};
    std::mutex first_lock;
    std::string first_mismatch;

    const auto worker = [&] {
        char text[9] = {};
        long local_valid = 0;
        for (unsigned y; (y = next_year.fetch_add(1)) < kYears;) {
            text[0] = static_cast<char>('0' + y / 1000);
            text[1] = static_cast<char>('0' + y / 100 % 10);
            text[2] = static_cast<char>('0' + y / 10 % 10);
            text[3] = static_cast<char>('0' + y % 10);
            const unsigned last_mmdd = (y == 9999) ? 1399 : 9999;
            for (unsigned md = 0; md <= last_mmdd; ++md) {
                const unsigned m = md / 100, d = md % 100;
                text[4] = static_cast<char>('0' + m / 10);
                text[5] = static_cast<char>('0' + m % 10);
                text[6] = static_cast<char>('0' + d / 10);
                text[7] = static_cast<char>('0' + d % 10);
                const bool ours = vorlant_core::validate_cycle_date(std::string_view(text, 8)).has_value();
                const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                                      std::chrono::month(m), std::chrono::day(d)};
                // chrono accepts day 0 and months above 12 as "not ok"; it
                // stores month and day in a byte, so values above 255 never occur here.
                const bool reference = ymd.ok();
                local_valid += ours;
                if (ours != reference) {
                    if (mismatches.fetch_add(1) == 0) {
                        std::lock_guard lock(first_lock);
                        first_mismatch = std::string(text, 8);
                    }
                }
            }
        }
        valid += local_valid;
    };
    std::vector<std::thread> threads;
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    EXPECT_EQ(mismatches.load(), 0) << "first mismatch: " << first_mismatch;
    // 10000 years of 365 days plus the leap days of 0000..9999 (2425).
    EXPECT_EQ(valid.load(), 10000L * 365 + 2425);
}
