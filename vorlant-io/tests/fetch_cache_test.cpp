// The fetch cache's files: paths, the metadata document, loads that verify
// an entry and set damaged ones aside, the raw whole-file tree, the atomic
// write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "../src/cache/verified_bytes.hpp"
#include "io_test_support.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace {

using namespace vorlant_io_test;
using namespace vorlant_io::cache;
using vorlant_io::FetchResult;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;
using vorlant_io::earth2_archive::Earth2EnsembleStat;

const std::string kBytes("GRIB fetch bytes \xc3\xa9\x00\x01", 21);

std::string relative_dir(const fs::path& root, const FetchRequest& request) {
    return fs::relative(fetch_cache_paths(root, request).first.parent_path(), root).string();
}

TEST(FetchCachePaths, Sanitising) {
    const std::pair<const char*, const char*> cases[] = {
        {"hrrr-ak", "hrrr_ak"},
        {"ensprod/pgrb212/mean_3hrly", "ensprod_pgrb212_mean_3hrly"},
        {"a__b", "a_b"},
        {"--", "default"},
        {"", "default"},
        {"Ab-9", "ab_9"},
        {"__x__", "x"},
        {"caf\xc3\xa9 cr\xc3\xa8me", "caf_cr_me"},
        {"../../etc/passwd", "etc_passwd"},
        {"bad\xff" "byte", "bad_byte"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_component(text), expected) << text;
}

TEST(FetchCachePaths, ArtifactDirectories) {
    const fs::path root = "cache";
    auto plain = request_for(ModelId::HrrrAk, "20240115", 12, 6, "sfc");
    EXPECT_EQ(fetch_cache_paths(root, plain).first, "cache/hrrr_ak/20240115/12z/f006/sfc/auto/full/fetch.grib2");
    EXPECT_EQ(fetch_cache_paths(root, plain).second, "cache/hrrr_ak/20240115/12z/f006/sfc/auto/full/fetch_meta.json");

    auto member = request_for(ModelId::HrrrAk, "20240115", 12, 6, "sfc",
                              {"TMP:2 m above ground", "UGRD:10 m above ground"}, SourceId::Nomads);
    member.earth2_ensemble = Earth2EnsembleSelector::make_member(7);
    auto statistic = request_for(ModelId::Aifs, "20250101", 0, 1000, "--", {}, SourceId::Earth2Archive);
    statistic.earth2_ensemble = Earth2EnsembleSelector::make_statistic(Earth2EnsembleStat::P90);
    auto sref = request_for(ModelId::Sref, "20240115", 3, 21, "ensprod/pgrb212/mean_3hrly");
    auto sref_member = sref;
    sref_member.earth2_ensemble = Earth2EnsembleSelector::deterministic();
    auto sref_other = request_for(ModelId::Sref, "20240115", 3, 21, "ensprod/pgrb212/mean_1hrly");

    const std::pair<FetchRequest, const char*> cases[] = {
        {member, "hrrr_ak/20240115/12z/f006/sfc/nomads/member007/tmp_2_m_above_ground_ugrd_10_m_above_ground"},
        {statistic, "aifs/20250101/00z/f1000/default/earth2_archive/p90/full"},
        {sref, "sref/20240115/03z/all_forecast_hours/ensprod_pgrb212_mean_3hrly/auto/full"},
        {sref_member, "sref/20240115/03z/f021/ensprod_pgrb212_mean_3hrly/auto/deterministic/full"},
        {sref_other, "sref/20240115/03z/f021/ensprod_pgrb212_mean_1hrly/auto/full"},
    };
    for (const auto& [request, expected] : cases) EXPECT_EQ(relative_dir(root, request), expected);

    EXPECT_EQ(raw_fetch_cache_paths(root, SourceId::Aws,
                                    "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/hrrr.20240115/conus/hrrr.t12z.wrfsfcf06.grib2")
                  .first,
              "cache/_raw_fetch/aws/630f379520a525db/fetch.grib2");
}

TEST(FetchCachePaths, LongPatternListsKeepTheirOwnEntries) {
    const fs::path root = "cache";
    const std::string exact(120, 'a');
    EXPECT_EQ(fs::path(relative_dir(root, request_for(ModelId::Gfs, "20240115", 0, 0, "x", {exact}))).filename(),
              exact);
    // Two lists alike in their first 120 characters would share one entry and
    // set each other's files aside on every load.
    const auto component = [&](std::vector<std::string> patterns) {
        return fs::path(relative_dir(root, request_for(ModelId::Gfs, "20240115", 0, 0, "x", std::move(patterns))))
            .filename()
            .string();
    };
    const std::string a = component({exact + "b"});
    const std::string b = component({exact + "c"});
    const std::string c = component({exact.substr(0, 60), exact.substr(0, 59) + "b"});
    const std::regex form(exact + "__1vars__[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
    EXPECT_TRUE(c.starts_with(exact.substr(0, 60) + "_" + exact.substr(0, 59)) && c.find("__2vars__") != std::string::npos)
        << c;
}

TEST(FetchCachePaths, NothingLeavesTheRoot) {
    const fs::path root = "/srv/cache";
    const FetchRequest hostile[] = {
        request_for(ModelId::Gfs, "../../../../etc", 0, 0, "pgrb2.0p25"),
        request_for(ModelId::Gfs, "..", 0, 0, ".."),
        request_for(ModelId::Gfs, "/abs", 0, 0, "/etc/x", {"../../.."}),
        request_for(ModelId::Gfs, "2024\n0115", 0, 0, "a/../../b"),
    };
    for (const FetchRequest& r : hostile) {
        const fs::path dir = fetch_cache_paths(root, r).first.parent_path().lexically_normal();
        const std::string rel = dir.lexically_relative(root).string();
        EXPECT_FALSE(rel.empty() || rel.starts_with("..")) << dir;
        for (const auto& part : dir.lexically_relative(root)) EXPECT_NE(part, "..") << dir;
    }
    EXPECT_EQ(relative_dir(root, hostile[0]), "gfs/etc/00z/f000/pgrb2_0p25/auto/full");
}

TEST(FetchCacheFiles, MetadataDocumentsAreByteExact) {
    // The golden documents were written by hand from the documented form and
    // equal Python's json.dumps(…, indent=2, ensure_ascii=False).
    TempDir dir;
    auto plain = request_for(ModelId::HrrrAk, "20240115", 12, 6, "sfc");
    const FetchResult plain_result{
        "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/hrrr.20240115/alaska/hrrr.t12z.wrfsfcf06.ak.grib2", bytes_of(kBytes),
        SourceId::Aws};
    auto patterned = request_for(ModelId::Gefs, "20240229", 0, 240, "pgrb2a/gep07",
                                 {"TMP:2 m above ground", "APCP:surface:0-6 hour acc \"total\"\tvalue \xc3\xbc"},
                                 SourceId::Nomads);
    patterned.earth2_ensemble = Earth2EnsembleSelector::make_member(7);
    const FetchResult patterned_result{"https://nomads.ncep.noaa.gov/x.grib2", bytes_of(kBytes), SourceId::Nomads};
    const std::pair<std::pair<FetchRequest, FetchResult>, const char*> cases[] = {
        {{plain, plain_result}, "tests/fixtures/fetch_meta_plain.json"},
        {{patterned, patterned_result}, "tests/fixtures/fetch_meta_patterned.json"},
    };
    for (const auto& [entry, golden] : cases) {
        const auto stored = store_cached_fetch(dir.path(), entry.first, entry.second);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_FALSE(stored->cache_hit);
        EXPECT_EQ(kelvane_test::read_file(stored->metadata_path), kelvane_test::read_file(golden)) << golden;
        EXPECT_EQ(kelvane_test::read_file(stored->bytes_path), kBytes);
        const auto loaded = load_cached_fetch(dir.path(), entry.first).value();
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->cache_hit);
        EXPECT_EQ(loaded->result.bytes, entry.second.bytes);
        EXPECT_EQ(loaded->result.url, entry.second.url);
        EXPECT_EQ(loaded->result.source, entry.second.source);
    }
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digest the cache took of an entry's bytes stays with them, so that the
// run's identity of a file of hundreds of megabytes does not hash it again;
// it is the digest of those very bytes, and bytes made anew carry none.
TEST(FetchCacheFiles, StoredAndLoadedBytesCarryTheirDigest) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240501", 12, 6, "prs");
    const FetchResult downloaded{"https://x/prs.grib2", bytes_of(kBytes), SourceId::Aws};
    EXPECT_TRUE(downloaded.bytes.known_sha256().empty());
    const std::string expected = sha256_hex(downloaded.bytes);

    const auto stored = store_cached_fetch(dir.path(), request, downloaded);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->result.bytes.known_sha256(), expected);
    // Twice: whether a load hashes the file or knows it from an earlier
    // load, the digest comes with the bytes.
    for (int load = 0; load < 2; ++load) {
        const auto loaded = load_cached_fetch(dir.path(), request).value();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->result.bytes.known_sha256(), expected) << "load " << load;
        const vorlant_io::FetchedBytes copy = loaded->result.bytes;
        EXPECT_EQ(copy.known_sha256(), expected);
    }
    vorlant_io::FetchedBytes replaced = stored->result.bytes;
    replaced = bytes_of("other bytes");
    EXPECT_TRUE(replaced.known_sha256().empty());
}

// The one file of a directory whose name starts with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

struct Damage {
    const char* what;
    std::function<void(const fs::path& bytes, const fs::path& metadata)> apply;
    std::optional<const char*> tag;  // nothing: the entry stays a hit
    bool with_selector = false;      // asked with an ensemble selector
};

void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = kelvane_test::read_file(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    kelvane_test::write_file(file, text);
}

const char* kLegacyFlat = R"({"request": {"model": "Gfs", "cycle": {"date_yyyymmdd": "20240115", "hour_utc": 6},
  "forecast_hour": 12, "product": "pgrb2.0p25"}, "variable_patterns": [], "resolved_source": "Aws",
  "resolved_url": "https://x/legacy.grib2", "bytes_len": 21, "unknown_key": true})";

TEST(FetchCacheFiles, LoadsVerifyEntriesAndSetDamagedOnesAside) {
    const auto write = [](const fs::path& p, const std::string& text) { kelvane_test::write_file(p, text); };
    const Damage cases[] = {
        {"intact", [](auto&, auto&) {}, std::nullopt},
        {"bytes without metadata", [](auto&, const fs::path& m) { fs::remove(m); }, "incomplete_fetch_cache"},
        {"metadata without bytes", [](const fs::path& b, auto&) { fs::remove(b); }, "incomplete_fetch_cache"},
        {"length one larger", [](auto&, const fs::path& m) { replace_in(m, "\"bytes_len\": 21", "\"bytes_len\": 22"); },
         "fetch_metadata_mismatch"},
        {"one byte changed", [&](const fs::path& b, auto&) { write(b, "GRIB fetch bytez " + kBytes.substr(17)); },
         "fetch_metadata_mismatch"},
        {"other patterns", [](auto&, const fs::path& m) { replace_in(m, "\"variable_patterns\": []",
                                                                       "\"variable_patterns\": [\"TMP\"]"); },
         "fetch_metadata_mismatch"},
        {"other forecast hour", [](auto&, const fs::path& m) { replace_in(m, "\"forecast_hour\": 12", "\"forecast_hour\": 13"); },
         "fetch_metadata_mismatch"},
        {"other family", [](auto&, const fs::path& m) { replace_in(m, "\"resolved_family\": \"pgrb2.0p25\"",
                                                                     "\"resolved_family\": \"x\""); },
         "fetch_metadata_mismatch"},
        {"a selector stored", [](auto&, const fs::path& m) { replace_in(m, "\"resolved_source\"",
                                                                          "\"earth2_ensemble\": \"deterministic\", \"resolved_source\""); },
         "fetch_metadata_mismatch"},
        {"not JSON", [&](auto&, const fs::path& m) { write(m, "{\"schema_version\": 2,"); }, "fetch_metadata_decode_error"},
        {"trailing text", [&](auto&, const fs::path& m) { write(m, kelvane_test::read_file(m) + " x"); },
         "fetch_metadata_decode_error"},
        {"duplicate key", [](auto&, const fs::path& m) { replace_in(m, "\"bytes_len\"", "\"bytes_len\": 21, \"bytes_len\""); },
         "fetch_metadata_decode_error"},
        {"unknown model", [](auto&, const fs::path& m) { replace_in(m, "\"Gfs\"", "\"Gfx\""); }, "fetch_metadata_decode_error"},
        {"bytes unreadable", [](const fs::path& b, auto&) { fs::remove(b); fs::create_directory(b); }, "fetch_bytes_read_error"},
        {"metadata unreadable", [](auto&, const fs::path& m) { fs::remove(m); fs::create_directory(m); },
         "fetch_metadata_read_error"},
        // Older and other forms of the document.
        {"flat legacy document", [&](auto&, const fs::path& m) { write(m, kLegacyFlat); }, std::nullopt},
        {"flat legacy document, asked with a selector", [&](auto&, const fs::path& m) { write(m, kLegacyFlat); },
         "fetch_metadata_mismatch", true},
        {"legacy envelope", [&](auto&, const fs::path& m) { write(m, std::string("{\"schema_version\": 1, \"payload\": ") + kLegacyFlat + "}"); },
         std::nullopt},
        {"legacy with a wrong length", [&](auto&, const fs::path& m) { write(m, kLegacyFlat); replace_in(m, "21", "20"); },
         "fetch_metadata_mismatch"},
        {"schema 3 without a digest reads as legacy", [&](auto&, const fs::path& m) {
             write(m, std::string("{\"schema_version\": 3, \"payload\": ") + kLegacyFlat + "}"); },
         std::nullopt},
        {"schema 3 without a digest drops the selector", [&](auto&, const fs::path& m) {
             write(m, std::string("{\"schema_version\": 3, \"payload\": ") + kLegacyFlat + "}"); },
         "fetch_metadata_mismatch", true},
        // A document in the current form that does not read is damaged: read
        // as an older form it took the digest of whatever bytes lay beside
        // it, so damaged bytes were served as a hit.
        {"schema 2, digest of the wrong type, bytes changed", [&](const fs::path& b, const fs::path& m) {
             replace_in(m, "\"bytes_sha256\": \"", "\"bytes_sha256\": 5, \"x\": \"");
             write(b, "GRIB fetch bytez " + kBytes.substr(17)); },
         "fetch_metadata_decode_error"},
        {"schema 2 without its family", [](auto&, const fs::path& m) {
             replace_in(m, "\"resolved_family\": \"pgrb2.0p25\",", ""); },
         "fetch_metadata_decode_error"},
        {"schema 2 in array form, payload short", [&](auto&, const fs::path& m) {
             write(m, R"([2, [{"model": "Gfs", "cycle": ["20240115", 6], "forecast_hour": 12, "product": "pgrb2.0p25"},
                  null, [], "Aws", "https://x/legacy.grib2", 21]])"); },
         "fetch_metadata_decode_error"},
        {"schema 3 with a digest", [](auto&, const fs::path& m) {
             replace_in(m, "\"schema_version\": 2", "\"schema_version\": 3"); },
         "fetch_metadata_decode_error"},
        {"flat document with a digest", [&](auto&, const fs::path& m) {
             write(m, std::string(kLegacyFlat).replace(1, 0, "\"bytes_sha256\": \"00\", ")); },
         "fetch_metadata_decode_error"},
        {"array form", [&](auto&, const fs::path& m) {
             write(m, R"([2, [{"model": "Gfs", "cycle": ["20240115", 6], "forecast_hour": 12, "product": "pgrb2.0p25"},
                  null, [], null, "Aws", "https://x/legacy.grib2", "pgrb2.0p25", 21,
                  "345f43c607ebf967d69f2ad43036dba916d4fad4eab76cedbe5e58d678930a4c"]])"); },
         std::nullopt},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto request = request_for(ModelId::Gfs, "20240115", 6, 12, "pgrb2.0p25");
        auto stored_for = request;
        if (c.with_selector) {
            // Stored for the plain request, asked for the deterministic view:
            // an older document cannot tell the two apart, so it must not serve it.
            request.earth2_ensemble = Earth2EnsembleSelector::deterministic();
        }
        auto stored = store_cached_fetch(dir.path(), stored_for,
                                         FetchResult{"https://x/legacy.grib2", bytes_of(kBytes), SourceId::Aws});
        ASSERT_TRUE(stored);
        // The selector request has its own directory; give it the same files.
        const auto [bytes, metadata] = fetch_cache_paths(dir.path(), request);
        if (c.with_selector) {
            fs::create_directories(bytes.parent_path());
            fs::copy_file(stored->bytes_path, bytes);
            fs::copy_file(stored->metadata_path, metadata);
        }
        c.apply(bytes, metadata);
        const auto loaded = load_cached_fetch(dir.path(), request);
        ASSERT_TRUE(loaded.has_value());
        if (!c.tag) {
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ((*loaded)->result.bytes, bytes_of(kBytes));
            EXPECT_EQ((*loaded)->result.url, "https://x/legacy.grib2");
            continue;
        }
        EXPECT_FALSE(loaded->has_value());
        // Both files that existed are moved aside under the documented name,
        // so the next load is a plain miss.
        const std::regex aside(std::string("(fetch\\.grib2|fetch_meta\\.json)\\.corrupt-") + *c.tag + "-" +
                               std::to_string(::getpid()) + "-[0-9]+");
        const auto names = names_starting(bytes.parent_path(), "fetch");
        EXPECT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_TRUE(std::regex_match(name, aside)) << name;
        EXPECT_FALSE(load_cached_fetch(dir.path(), request)->has_value());
        EXPECT_EQ(names_starting(bytes.parent_path(), "fetch"), names);
    }
}

TEST(FetchCacheFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
    // A FIFO in a cache entry made the load hang in its open for ever; a
    // symlink could point anywhere. Both are refused before any read and the
    // entry is set aside.
    struct Case {
        const char* what;
        bool metadata;  // the odd thing replaces the metadata, else the bytes
        bool fifo;      // a FIFO, else a symlink to a good copy
        const char* tag;
    };
    const Case cases[] = {
        {"bytes as a FIFO", false, true, "fetch_bytes_read_error"},
        {"metadata as a FIFO", true, true, "fetch_metadata_read_error"},
        {"bytes as a symlink", false, false, "fetch_bytes_read_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto request = request_for(ModelId::Gfs, "20240115", 6, 12, "pgrb2.0p25");
        const auto stored = store_cached_fetch(dir.path(), request, FetchResult{"https://x/f.grib2", bytes_of(kBytes), SourceId::Aws});
        ASSERT_TRUE(stored);
        const fs::path target = c.metadata ? stored->metadata_path : stored->bytes_path;
        fs::copy_file(target, dir / "copy");
        fs::remove(target);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        } else {
            fs::create_symlink(dir / "copy", target);
        }
        auto load = std::async(std::launch::async, [&] { return load_cached_fetch(dir.path(), request); });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the load hangs";
            // Let it go: a writer opening the FIFO ends the reader's open.
            const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        const auto loaded = load.get();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
        const auto names = names_starting(target.parent_path(), "fetch");
        for (const std::string& name : names) EXPECT_NE(name.find(std::string(".corrupt-") + c.tag + "-"), std::string::npos) << name;
    }
    // The reader takes what the file holds, not what its size said when it
    // was opened.
    TempDir dir;
    kelvane_test::write_file(dir / "f", std::string(200000, 'x'));
    EXPECT_EQ(read_whole_file(dir / "f").value().size(), 200000u);
    kelvane_test::write_file(dir / "e", "");
    EXPECT_TRUE(read_whole_file(dir / "e").value().empty());
}

// The whole-file reader and the file digest take the same files and refuse
// the same ones, without blocking on a FIFO; the digest is that of every
// byte read (against Python's hashlib).
TEST(FetchCacheFiles, TheFileDigestReadsWhatTheWholeFileReaderReads) {
    TempDir dir;
    kelvane_test::write_file(dir / "f", std::string(200000, 'x'));
    kelvane_test::write_file(dir / "e", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_directory(dir / "d");
    struct Case {
        const char* name;
        std::optional<std::uint64_t> size;  // absent: refused
        std::string sha256_or_error;
    };
    const Case cases[] = {
        {"f", 200000, "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b"},
        {"e", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"fifo", std::nullopt, std::make_error_code(std::errc::invalid_argument).message()},
        {"link", std::nullopt, std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
        {"d", std::nullopt, std::make_error_code(std::errc::invalid_argument).message()},
        {"missing", std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = std::async(std::launch::async, [&] { return std::pair{read_whole_file(dir / c.name), sha256_of_file(dir / c.name)}; });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader blocks";
        const auto [bytes, digest] = read.get();
        ASSERT_EQ(bytes.has_value(), c.size.has_value());
        ASSERT_EQ(digest.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ(bytes->size(), *c.size);
            EXPECT_EQ(digest->bytes_len, *c.size);
            EXPECT_EQ(digest->sha256, c.sha256_or_error);
        } else {
            EXPECT_EQ(bytes.error().message(), c.sha256_or_error);
            EXPECT_EQ(digest.error().message(), c.sha256_or_error);
        }
    }
}

// A hit hashes the bytes of an entry once per process: later loads of the
// same unchanged file trust the first digest. Whatever changes the file on
// disk afterwards must still be caught, even a write that keeps its size and
// has its modification time set back.
TEST(FetchCacheFiles, AVerifiedEntryIsHashedOnceAndCaughtWhenItChanges) {
    using vorlant_io::cache::detail::fetch_digests_taken;
    const std::string damaged = "GRIB fetch bytez " + kBytes.substr(17);
    const auto set_times = [](const fs::path& path, const struct stat& from) {
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const auto stat_of = [](const fs::path& path) {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st;
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& bytes, const fs::path& metadata)> change;
        bool still_a_hit;
        // Taken by the load after the change; a damaged entry is looked at
        // twice, the second time under its lock before it is set aside.
        std::uint64_t digests;
    };
    const Case cases[] = {
        {"unchanged", [](auto&, auto&) {}, true, 0},
        {"one byte written in place, times set back",
         [&](const fs::path& b, auto&) {
             const struct stat before = stat_of(b);
             const int fd = ::open(b.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "z", 1, 16), 1);
             ::close(fd);
             set_times(b, before);
             ASSERT_EQ(stat_of(b).st_size, before.st_size);
         },
         false, 2},
        {"replaced by a damaged copy with the same times",
         [&](const fs::path& b, auto&) {
             const struct stat before = stat_of(b);
             const fs::path copy = b.parent_path() / "copy";
             kelvane_test::write_file(copy, damaged);
             set_times(copy, before);
             fs::rename(copy, b);
         },
         false, 2},
        {"the metadata claims another digest",
         [](auto&, const fs::path& m) {
             replace_in(m, "\"bytes_sha256\": \"3", "\"bytes_sha256\": \"4");
         },
         false, 2},
        {"the same bytes written again", [](const fs::path& b, auto&) { kelvane_test::write_file(b, kBytes); }, true, 1},
    };
    TempDir dir;
    std::vector<FetchRequest> requests;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        requests.push_back(request_for(ModelId::Gfs, "20240115", 6, static_cast<std::uint16_t>(i), "pgrb2.0p25"));
        ASSERT_TRUE(store_cached_fetch(dir.path(), requests.back(),
                                       FetchResult{"https://x/f.grib2", bytes_of(kBytes), SourceId::Aws}));
    }
    // A file changed a moment ago is hashed on every load: a change within
    // the same tick of the file system's clock would not show in its times.
    auto before = fetch_digests_taken();
    ASSERT_TRUE(load_cached_fetch(dir.path(), requests[0]).value());
    ASSERT_TRUE(load_cached_fetch(dir.path(), requests[0]).value());
    EXPECT_EQ(fetch_digests_taken() - before, 2u);

    std::this_thread::sleep_for(vorlant_io::cache::detail::kSettledAfter + std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        before = fetch_digests_taken();
        ASSERT_TRUE(load_cached_fetch(dir.path(), requests[i]).value());
        EXPECT_EQ(fetch_digests_taken() - before, 1u);
        const auto again = load_cached_fetch(dir.path(), requests[i]).value();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->result.bytes, bytes_of(kBytes));
        EXPECT_EQ(fetch_digests_taken() - before, 1u);

        const auto [bytes, metadata] = fetch_cache_paths(dir.path(), requests[i]);
        cases[i].change(bytes, metadata);
        before = fetch_digests_taken();
        const auto loaded = load_cached_fetch(dir.path(), requests[i]);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(fetch_digests_taken() - before, cases[i].digests);
        if (cases[i].still_a_hit) {
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ((*loaded)->result.bytes, bytes_of(kBytes));
            continue;
        }
        EXPECT_FALSE(loaded->has_value());
        const auto names = names_starting(bytes.parent_path(), "fetch");
        EXPECT_EQ(names.size(), 2u);
        for (const std::string& name : names) EXPECT_NE(name.find(".corrupt-fetch_metadata_mismatch-"), std::string::npos) << name;
    }
}

// A hit's bytes stay whole while they are used, whatever the cache does to
// the entry meanwhile: a store replaces the file and a damaged entry is set
// aside, both by renaming.
TEST(FetchCacheFiles, AHitOutlivesItsEntry) {
    TempDir dir;
    const auto request = request_for(ModelId::Gfs, "20240115", 6, 12, "pgrb2.0p25");
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
    ASSERT_TRUE(store_cached_fetch(dir.path(), request, FetchResult{"https://x/f.grib2", bytes_of(big), SourceId::Aws}));
    const auto hit = load_cached_fetch(dir.path(), request).value();
    ASSERT_TRUE(hit);
    auto copy = hit->result;  // copies share the bytes
    EXPECT_EQ(copy.bytes.data(), hit->result.bytes.data());

    ASSERT_TRUE(store_cached_fetch(dir.path(), request, FetchResult{"https://x/f.grib2", bytes_of("other"), SourceId::Aws}));
    const auto other = load_cached_fetch(dir.path(), request).value();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->result.bytes, bytes_of("other"));
    replace_in(hit->metadata_path, "\"bytes_len\": 5", "\"bytes_len\": 6");
    EXPECT_FALSE(load_cached_fetch(dir.path(), request).value());
    EXPECT_EQ(names_starting(hit->bytes_path.parent_path(), "fetch.grib2.corrupt-").size(), 1u);
    EXPECT_FALSE(fs::exists(hit->bytes_path));
    EXPECT_EQ(copy.bytes, bytes_of(big));
}

// Each kind of cache file a load reads (a fetch entry's bytes, a raw entry's
// bytes, a decoded record), cut short in place by another program after the
// load returned and while its bytes are still used, and cut short between
// the file's open and its read. Each row runs in a child process, so that a
// signal shows as a failed row. Before, loads mapped the file: touching the
// bytes a cut had taken away ended the process with SIGBUS, in the digest
// check or wherever the bytes were read.
TEST(FetchCacheFiles, AFileCutShortInPlaceFailsItsReadNeverTheProcess) {
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 11));
    const auto request = request_for(ModelId::Gfs, "20240115", 6, 12, "pgrb2.0p25");
    const FetchResult result{"https://x/f.grib2", bytes_of(big), SourceId::Aws};
    const RecordSource source{sha256_hex(result.bytes), "record.bin"};
    // Stores the kind's file below `root`, loads it, keeps what the load
    // handed out in `held` and gives the file it came from (empty on failure).
    struct Kind {
        const char* what;
        std::function<fs::path(const fs::path& root, std::any& held)> load;
    };
    const Kind kinds[] = {
        {"fetch entry",
         [&](const fs::path& root, std::any& held) -> fs::path {
             if (!store_cached_fetch(root, request, result)) return {};
             auto hit = load_cached_fetch(root, request);
             if (!hit || !*hit) return {};
             held = **hit;
             return (*hit)->bytes_path;
         }},
        {"raw entry",
         [&](const fs::path& root, std::any& held) -> fs::path {
             if (!store_cached_raw_fetch(root, request, result)) return {};
             auto hit = load_cached_raw_fetch(root, SourceId::Aws, result.url);
             if (!hit || !*hit) return {};
             held = **hit;
             return (*hit)->bytes_path;
         }},
        {"decoded record",
         [&](const fs::path& root, std::any& held) -> fs::path {
             const fs::path path = root / "record.bin";
             std::vector<std::uint8_t> buffer(record_head_size(source), 0);
             buffer.insert(buffer.end(), big.begin(), big.end());
             if (!write_record(path, 1, source, std::move(buffer))) return {};
             auto look = open_record(path, 1, source);
             if (!look || !look->file || look->fault) return {};
             held = std::make_shared<RecordFile>(*std::move(look->file));
             return path;
         }},
    };
    // The bytes the held load hands out.
    const auto held_bytes = [](const std::any& held) -> std::span<const std::uint8_t> {
        if (const auto* hit = std::any_cast<CachedFetchResult>(&held)) return hit->result.bytes.span();
        return std::any_cast<std::shared_ptr<RecordFile>>(held)->payload();
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        TempDir dir;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 0: the held bytes read whole and unchanged; 1: the load failed;
            // 2: the held bytes differ.
            std::any held;
            const fs::path path = kind.load(dir.path(), held);
            if (path.empty()) ::_exit(1);
            fs::resize_file(path, 4096);
            const auto bytes = held_bytes(held);
            const bool whole = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == big;
            ::_exit(whole ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Cut between the open and the read: the read fails (no signal, no bytes
    // past the cut read as zeros), in a child for the same reason.
    TempDir dir;
    const auto stored = store_cached_fetch(dir.path(), request, result);
    ASSERT_TRUE(stored);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        detail::OpenedFile file;
        if (!detail::open_unmapped(stored->bytes_path, file)) ::_exit(3);
        fs::resize_file(stored->bytes_path, 5000);
        const auto read = detail::read_opened(file);
        ::_exit(read ? 1 : read.error() == detail::cut_short_error() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(detail::cut_short_error().message(), "the file was cut short while it was read");
}

// A load while another program cuts the entry's file short and writes it
// back, over and over: every load is a hit with the stored bytes, a miss
// that set the entry aside (the load saw the short file), or an error naming
// the file (the cut fell within its read); never a signal, never other
// bytes. Run in a child process, like the rows above.
TEST(FetchCacheFiles, LoadsBesideAProgramCuttingTheEntryInPlace) {
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 29 + (i >> 9));
    const auto request = request_for(ModelId::Gfs, "20240115", 6, 12, "pgrb2.0p25");
    TempDir dir;
    const auto stored = store_cached_fetch(dir.path(), request, FetchResult{"https://x/f.grib2", bytes_of(big), SourceId::Aws});
    ASSERT_TRUE(stored);
    const std::string metadata = kelvane_test::read_file(stored->metadata_path);
    const fs::path path = stored->bytes_path;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> stop{false};
        // The other program: truncates the file in place and writes it back.
        std::thread cutter([&] {
            while (!stop.load()) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) continue;
                (void)::ftruncate(fd, 4096);
                for (std::size_t done = 0; done < big.size();) {
                    const ssize_t n = ::pwrite(fd, big.data() + done, big.size() - done, static_cast<off_t>(done));
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
            }
        });
        int bad = 0;
        for (int i = 0; i < 200 && bad == 0; ++i) {
            const auto loaded = load_cached_fetch(dir.path(), request);
            if (!loaded) {
                const std::string text = loaded.error().message();
                if (text != "cache error: failed to load " + path.string() + ": the file was cut short while it was read") bad = 2;
            } else if (*loaded) {
                if ((*loaded)->result.bytes != bytes_of(big)) bad = 3;
            } else {
                // Set aside: put the entry back for the next load.
                const auto aside = names_starting(path.parent_path(), "fetch.grib2.corrupt-");
                for (const auto& name : aside) fs::rename(path.parent_path() / name, path);
                for (const auto& name : names_starting(path.parent_path(), "fetch_meta.json.corrupt-"))
                    fs::remove(path.parent_path() / name);
                kelvane_test::write_file(stored->metadata_path, metadata);
            }
        }
        stop = true;
        cutter.join();
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FetchCacheFiles, ShareOneEntryForFilesHoldingEveryHour) {
    TempDir dir;
    auto hour3 = request_for(ModelId::Sref, "20240115", 3, 3, "ensprod/pgrb212/mean_3hrly");
    auto hour21 = hour3;
    hour21.request.forecast_hour = 21;
    ASSERT_TRUE(store_cached_fetch(dir.path(), hour3, FetchResult{"u", bytes_of(kBytes), SourceId::Nomads}));
    const auto hit = load_cached_fetch(dir.path(), hour21).value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->result.bytes, bytes_of(kBytes));
}

TEST(FetchCacheFiles, RawEntriesAreKeyedBySourceAndUrl) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 0, 1, "sfc", {"TMP"}, SourceId::Nomads);
    const FetchResult result{"https://nomads.test/a.grib2", bytes_of(kBytes), SourceId::Nomads};
    const auto stored = store_cached_raw_fetch(dir.path(), request, result);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes_path, raw_fetch_cache_paths(dir.path(), SourceId::Nomads, result.url).first);
    // The raw tree records no patterns: it serves every request for the file.
    EXPECT_NE(kelvane_test::read_file(stored->metadata_path).find("\"variable_patterns\": []"), std::string::npos);
    const auto hit = load_cached_raw_fetch(dir.path(), SourceId::Nomads, result.url).value();
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->cache_hit);
    EXPECT_EQ(hit->result.bytes, result.bytes);
    EXPECT_FALSE(load_cached_raw_fetch(dir.path(), SourceId::Aws, result.url).value());
    EXPECT_FALSE(load_cached_raw_fetch(dir.path(), SourceId::Nomads, "https://nomads.test/b.grib2").value());

    replace_in(stored->metadata_path, "\"resolved_url\": \"https://nomads.test/a.grib2\"",
               "\"resolved_url\": \"https://nomads.test/c.grib2\"");
    EXPECT_FALSE(load_cached_raw_fetch(dir.path(), SourceId::Nomads, result.url).value());
    const auto names = names_starting(stored->bytes_path.parent_path(), "fetch");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) EXPECT_NE(name.find(".corrupt-raw_fetch_metadata_mismatch-"), std::string::npos);
}

TEST(FetchCacheFiles, FailedWritesLeaveNothingBehind) {
    TempDir dir;
    kelvane_test::write_file(dir / "file", "x");
    const auto under_a_file = atomic_write_bytes(dir / "file" / "target", bytes_of("abc"));
    ASSERT_FALSE(under_a_file);
    EXPECT_TRUE(under_a_file.error().message().starts_with("cache error: ")) << under_a_file.error().message();
    // A rename onto a directory fails after the temporary file was written.
    fs::create_directories(dir / "target" / "inside");
    const auto onto_a_directory = atomic_write_bytes(dir / "target", bytes_of("abc"));
    ASSERT_FALSE(onto_a_directory);
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"file"});

    ASSERT_TRUE(atomic_write_bytes(dir / "new" / "target", bytes_of("abc")));
    ASSERT_TRUE(atomic_write_bytes(dir / "new" / "target", bytes_of("defg")));
    EXPECT_EQ(kelvane_test::read_file(dir / "new" / "target"), "defg");
    EXPECT_EQ(files_below(dir / "new"), std::vector<std::string>{"target"});
}

}  // namespace
