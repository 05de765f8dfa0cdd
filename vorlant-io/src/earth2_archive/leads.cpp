/*
 * Finds the forecast hour to start from by reading directory and file names alone; no data file is
 * opened. The main lookup takes the archive root from the environment, widens the requested date
 * to include the day before, and collects (cycle, lead) pairs from the model's cycle directories
 * and, for one model, from flat member files in the root. It then keeps the latest cycle and
 * returns that cycle's smallest lead. Names that do not fit the patterns and directories that
 * cannot be listed add nothing, so an empty result means no match, while an unset root is an
 * error.
 */
#include "vorlant_io/earth2_archive/leads.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include <fmt/format.h>

namespace vorlant_io::earth2_archive {

namespace {

namespace fs = std::filesystem;
using vorlant_core::CycleSpec;

// A decimal as the archive's names write it: digits, one optional leading
// '+', nothing else, at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    // Only one sign is dropped: "+12" gives 12, while "+" ends up empty and "++12" stops at the
    // second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit keeps the arithmetic in range: with a `max` of 65535 the
        // largest value formed is 655359, however long the text is.
        if (value > max) return std::nullopt;
    }
    return value;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// File names as text; bytes that are not UTF-8 never match the ASCII
// patterns below, so the lossy form only has to keep valid names unchanged.
std::string name_text(const fs::directory_entry& entry) { return entry.path().filename().string(); }

// The entries of a directory with their own type (links not followed);
// nothing when it cannot be listed.
template <class F>
void for_each_entry(const fs::path& dir, F&& visit) {
    // Errors arrive through error codes, so nothing is thrown for an unreadable directory. Entries
    // visited before a listing fails stay visited.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // A symbolic link reports its own type, so the regular-file and directory tests of the
        // callers both pass over it.
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        visit(*it, status);
    }
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table directly.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The date itself, and the day before when the text is a real date.
std::vector<std::string> candidate_dates(std::string_view date) {
    std::vector<std::string> out{std::string(date)};
    // Validation comes before std::stoi, which throws on text that is not a number. A date that
    // fails it is still kept as the only candidate.
    if (!vorlant_core::validate_cycle_date(date)) return out;
    int year = std::stoi(std::string(date.substr(0, 4)));
    int month = std::stoi(std::string(date.substr(4, 2)));
    int day = std::stoi(std::string(date.substr(6, 2))) - 1;
    // Day 0 rolls back to the last day of the previous month: 20240301 becomes 20240229, and
    // 20240101 becomes 20231231.
    if (day == 0) {
        if (--month == 0) {
            month = 12;
            --year;
        }
        if (year < 0) return out;
        day = days_in_month(year, month);
    }
    out.push_back(fmt::format("{:04}{:02}{:02}", year, month, day));
    return out;
}

}  // namespace

// Reads the name from its right end, so a prefix may itself hold underscores or "_m". For example
// "x_20240101T060000Z_m003_lead012.nc" gives cycle 20240101 06, member 3 and lead 12.
std::optional<Earth2FlatMemberFile> parse_flat_member_file_name(std::string_view name) {
    if (!ends_with(name, ".nc")) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - 3);
    const std::size_t lead_at = stem.rfind("_lead");
    if (lead_at == std::string_view::npos) return std::nullopt;
    const auto lead = parse_decimal(stem.substr(lead_at + 5), 0xFFFF);
    if (!lead) return std::nullopt;
    const std::string_view before_lead = stem.substr(0, lead_at);
    const std::size_t member_at = before_lead.rfind("_m");
    if (member_at == std::string_view::npos) return std::nullopt;
    const auto member = parse_decimal(before_lead.substr(member_at + 2), 0xFFFF);
    if (!member) return std::nullopt;
    std::string_view stamp = before_lead.substr(0, member_at);
    if (const std::size_t cut = stamp.rfind('_'); cut != std::string_view::npos) stamp = stamp.substr(cut + 1);
    // The length test comes first because the index tests rely on it. Minutes and seconds must be
    // zero.
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z' || stamp.substr(11, 4) != "0000") {
        return std::nullopt;
    }
    const auto hour = parse_decimal(stamp.substr(9, 2), 0xFF);
    if (!hour) return std::nullopt;
    auto cycle = CycleSpec::make(std::string(stamp.substr(0, 8)), static_cast<std::uint8_t>(*hour));
    if (!cycle) return std::nullopt;
    return Earth2FlatMemberFile{std::move(*cycle), static_cast<std::uint16_t>(*member),
                                static_cast<std::uint16_t>(*lead)};
}

// Takes "lead012.nc" and names ending in "_lead012.nc". The result is ascending without
// duplicates, and the caller uses its front as the smallest lead.
std::vector<std::uint16_t> available_leads_in_dir(const fs::path& dir) {
    std::vector<std::uint16_t> leads;
    for_each_entry(dir, [&](const fs::directory_entry& entry, const fs::file_status& status) {
        if (!fs::is_regular_file(status)) return;
        const std::string name = name_text(entry);
        const std::string_view n = name;
        std::string_view digits;
        // Seven is the length of "lead" plus ".nc", so the subtraction cannot wrap. A name taken
        // by this branch is not tried against the "_lead" form.
        if (n.starts_with("lead") && n.size() >= 7 && ends_with(n, ".nc")) {
            digits = n.substr(4, n.size() - 7);
        } else {
            const std::size_t at = n.rfind("_lead");
            if (at == std::string_view::npos) return;
            const std::string_view rest = n.substr(at + 5);
            if (rest.size() < 3 || !ends_with(rest, ".nc")) return;
            digits = rest.substr(0, rest.size() - 3);
        }
        // Three digits or more are required and no sign is allowed, so "lead006.nc" counts and
        // "lead06.nc" does not.
        if (digits.size() < 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return;
        }
        std::uint32_t value = 0;
        for (const char c : digits) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 0xFFFF) return;
        }
        leads.push_back(static_cast<std::uint16_t>(value));
    });
    // Several members may share a lead. std::unique removes only neighbours, hence the sort before
    // it.
    std::sort(leads.begin(), leads.end());
    leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
    return leads;
}

Result<std::optional<std::uint16_t>, IoError> default_forecast_hour_for_archive(
    vorlant_core::ModelId model, std::string_view date_yyyymmdd, std::optional<std::uint8_t> cycle_hour,
    const vorlant_base::Environment& env) {
    const auto root_text = env.get(kEarth2ArchiveVariable);
    if (!root_text) return vorlant_base::fail(IoError::Earth2Archive{fmt::format("{} is not set", kEarth2ArchiveVariable)});
    const fs::path root(*root_text);
    const std::vector<std::string> dates = candidate_dates(date_yyyymmdd);
    // Without a cycle hour, every hour of the candidate dates is accepted.
    const auto wanted = [&](const CycleSpec& cycle) {
        return std::find(dates.begin(), dates.end(), cycle.date_yyyymmdd) != dates.end() &&
               (!cycle_hour || cycle.hour_utc == *cycle_hour);
    };

    // (cycle, lead) of every match.
    std::vector<std::pair<CycleSpec, std::uint16_t>> found;
    for_each_entry(root / std::string(model.slug()), [&](const fs::directory_entry& entry, const fs::file_status& status) {
        if (!fs::is_directory(status)) return;
        const std::string name = name_text(entry);
        if (name.size() != 12 || name[8] != 'T' || name[11] != 'Z') return;
        const auto hour = parse_decimal(std::string_view(name).substr(9, 2), 0xFF);
        if (!hour) return;
        auto cycle = CycleSpec::make(name.substr(0, 8), static_cast<std::uint8_t>(*hour));
        if (!cycle || !wanted(*cycle)) return;
        // A cycle directory with no leads is left out, so it cannot become the latest cycle and
        // hide an older one that has files.
        const std::vector<std::uint16_t> leads = available_leads_in_dir(entry.path());
        if (!leads.empty()) found.emplace_back(std::move(*cycle), leads.front());
    });
    // Each member file adds its own pair; repeats do no harm because only the minimum is taken
    // below.
    if (model == vorlant_core::ModelId::Aifs) {
        for_each_entry(root, [&](const fs::directory_entry& entry, const fs::file_status& status) {
            if (!fs::is_regular_file(status)) return;
            auto file = parse_flat_member_file_name(name_text(entry));
            if (file && wanted(file->cycle)) found.emplace_back(std::move(file->cycle), file->lead_hour);
        });
    }
    if (found.empty()) return std::optional<std::uint16_t>{};
    // True when `b` is the later cycle. Dates of the form YYYYMMDD sort as text in time order, so
    // the previous day wins only when the requested date has no match.
    const auto later = [](const CycleSpec& a, const CycleSpec& b) {
        return std::tie(a.date_yyyymmdd, a.hour_utc) < std::tie(b.date_yyyymmdd, b.hour_utc);
    };
    CycleSpec latest = found.front().first;
    for (const auto& [cycle, lead] : found) {
        if (later(latest, cycle)) latest = cycle;
    }
    std::optional<std::uint16_t> best;
    for (const auto& [cycle, lead] : found) {
        // Directory and flat entries of the same cycle compete here: leads 6 and 0 give 0.
        if (cycle == latest && (!best || lead < *best)) best = lead;
    }
    return best;
}

}  // namespace vorlant_io::earth2_archive
