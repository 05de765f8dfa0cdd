// The payload form of the decoded records and the decode-cache files: the
// byte layout, round trips, and what a load does with every kind of damaged,
// foreign or outdated file, and with what is not a file at all.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <thread>

#include "../../src/plans/decode_internal.hpp"
#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_base/testing/replaced_allocation.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/decode_cache.hpp"
#include "vorlant_products/plans/records.hpp"

// The largest single allocation while `g_watch` is set: a damaged count must
// not turn into a large allocation.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void vorlant_base::testing::observe_allocation(std::size_t n) noexcept {
    if (g_watch.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
}

namespace {

using namespace plans_test;
using namespace vorlant_products;
using gridded::PressureFields;
using gridded::SurfaceFields;
using kelvane_test::TempDir;
using vorlant_core::NativeGridProjection;

SurfaceFields small_surface() {
    SurfaceFields s;
    s.nx = 3;
    s.ny = 2;
    s.lat = ramp(6, 40, 0.5);
    s.lon = ramp(6, -100, 0.25);
    s.native_projection = NativeGridProjection{NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}, true};
    s.psfc_pa = ramp(6, 1e5, -3);
    s.orography_m = ramp(6, 0, 10);
    s.t2_k = ramp(6, 290, 0.1);
    s.q2_kgkg = ramp(6, 0.01, 0);
    s.u10_ms = ramp(6, -1, 1);
    s.v10_ms = ramp(6, 2, -0.5);
    s.v10_ms[4] = std::nan("");
    return s;
}

PressureFields small_pressure() {
    PressureFields p;
    p.levels_hpa = {1000, 500};
    p.temperature_c_3d = ramp(12, 10, -1);
    p.qvapor_kgkg_3d = ramp(12, 0.01, -0.0005);
    p.u_ms_3d = ramp(12, 1, 1);
    p.v_ms_3d = ramp(12, -1, 1);
    p.gh_m_3d = ramp(12, 100, 400);
    p.cloud_ice_kgkg_3d = ramp(12, 0, 1e-6);
    return p;
}

std::uint64_t le64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What the records below are tied to: the digest of the text "source" and
// the place "surface.bin".
const std::string kSourceDigest = vorlant_io::cache::sha256_hex(Bytes{'s', 'o', 'u', 'r', 'c', 'e'});
const cache::RecordSource kSource{kSourceDigest, "surface.bin"};

void put_text(Bytes& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    put_le(out, at, text.size(), 8);
    out.insert(out.end(), text.begin(), text.end());
}

// A record file around any payload (the current version), digest, source
// and lengths as given.
Bytes envelope(const Bytes& payload, std::uint32_t version = cache::kDecodeCacheSchemaVersion,
               std::optional<std::string> digest = std::nullopt,
               const cache::RecordSource& source = kSource) {
    Bytes out(12);
    put_le(out, 0, version, 4);
    put_le(out, 4, payload.size(), 8);
    put_text(out, digest.value_or(vorlant_io::cache::sha256_hex(payload)));
    put_text(out, source.bytes_sha256);
    put_text(out, source.place);
    out.resize(out.size() + 8);
    put_le(out, out.size() - 8, payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The older form with a digest and nothing tying it to its bytes (version 2).
Bytes version2(const Bytes& payload) {
    Bytes out(12);
    put_le(out, 0, 2, 4);
    put_le(out, 4, payload.size(), 8);
    put_text(out, vorlant_io::cache::sha256_hex(payload));
    out.resize(out.size() + 8);
    put_le(out, out.size() - 8, payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(RecordPayload, SurfaceLayout) {
    SurfaceFields s = small_surface();
    const Bytes b = gridded::encode_payload(s);
    // 8 lists of 8 + 8 * 6 bytes, nx and ny, the projection option (1 +
    // variant 4 + three f64 + the winds flag), the absent identity, the
    // orography flag, four absent options.
    EXPECT_EQ(b.size(), 8 * (8 + 8 * 6) + 16 + (1 + 4 + 24 + 1) + 1 + 1 + 4);
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0, 0, 0, 0}));
    const std::size_t projection_at = 2 * (8 + 48) + 16;
    EXPECT_EQ(b[projection_at], 1);
    EXPECT_EQ(le64(b, projection_at + 1) & 0xffffffffu, 1u);  // LambertConformal
    EXPECT_EQ(b[projection_at + 29], 1);                      // grid-relative winds

    s.native_projection.reset();
    const Bytes without = gridded::encode_payload(s);
    EXPECT_EQ(without.size(), b.size() - 29);
    EXPECT_EQ(without[projection_at], 0);
    EXPECT_EQ(without[projection_at + 1], 0);         // no identity
    EXPECT_EQ(le64(without, projection_at + 2), 6u);  // psfc's count follows at once

    // The product the record was read as comes back with it.
    s.identity = vorlant_core::FieldIdentity{};
    s.identity->product = vorlant_core::FieldIdentity::Product::Mean;
    s.identity->end_seconds = 6 * 3600;
    SurfaceFields back;
    ASSERT_TRUE(gridded::decode_payload(gridded::encode_payload(s), back));
    EXPECT_EQ(back.identity, s.identity);
}

TEST(RecordPayload, RoundTripsAndRefusals) {
    SurfaceFields s = small_surface();
    s.native_mucape_jkg = ramp(6, 100, 5);
    const Bytes surface_bytes = gridded::encode_payload(s);
    SurfaceFields back;
    ASSERT_TRUE(gridded::decode_payload(surface_bytes, back));
    EXPECT_EQ(gridded::encode_payload(back), surface_bytes);  // NaN included, bit for bit

    // Trailing bytes are ignored; a short slice fails.
    Bytes longer = surface_bytes;
    longer.push_back(9);
    EXPECT_TRUE(gridded::decode_payload(longer, back));
    EXPECT_FALSE(gridded::decode_payload(std::span(surface_bytes).first(surface_bytes.size() - 1), back));

    const std::size_t projection_at = 2 * (8 + 48) + 16;
    Bytes variant_5 = surface_bytes;
    variant_5[projection_at + 1] = 5;
    EXPECT_FALSE(gridded::decode_payload(variant_5, back));
    Bytes flag_2 = surface_bytes;
    flag_2[projection_at + 31 + 2 * (8 + 48)] = 2;  // orography_missing, after the identity, psfc and orography
    EXPECT_FALSE(gridded::decode_payload(flag_2, back));
    Bytes option_2 = surface_bytes;
    option_2[option_2.size() - 2 - 8 - 48] = 2;  // the option byte of native_mucape_jkg
    EXPECT_FALSE(gridded::decode_payload(option_2, back));

    const PressureFields p = small_pressure();
    const Bytes pressure_bytes = gridded::encode_payload(p);
    EXPECT_EQ(pressure_bytes[8 + 16], 0);  // pressure_3d_pa absent, right after the levels
    PressureFields pback;
    ASSERT_TRUE(gridded::decode_payload(pressure_bytes, pback));
    EXPECT_EQ(pback, p);
    EXPECT_EQ(pback.levels_hpa, (std::vector<double>{1000, 500}));
}

TEST(DecodeCache, StoredFileIsTheDocumentedEnvelope) {
    TempDir dir;
    const fs::path path = dir / "a" / "b" / "surface.bin";
    const cache::RecordSource source = vorlant_io::cache::record_source(dir.path(), path, kSourceDigest);
    EXPECT_EQ(source.place, "a/b/surface.bin");
    ASSERT_TRUE(cache::store_tamsel(path, small_surface(), source));
    const Bytes file = read_bytes(path);
    const Bytes payload = gridded::encode_payload(small_surface());
    const std::size_t head = 4 + 8 + (8 + 64) + (8 + 64) + (8 + 15) + 8;
    ASSERT_EQ(file.size(), head + payload.size());
    EXPECT_EQ(le64(file, 0) & 0xffffffffu, 9u);
    EXPECT_EQ(le64(file, 4), payload.size());
    EXPECT_EQ(le64(file, 12), 64u);
    EXPECT_EQ(std::string(file.begin() + 20, file.begin() + 84), vorlant_io::cache::sha256_hex(payload));
    EXPECT_EQ(le64(file, 84), 64u);
    EXPECT_EQ(std::string(file.begin() + 92, file.begin() + 156), kSourceDigest);
    EXPECT_EQ(le64(file, 156), 15u);
    EXPECT_EQ(std::string(file.begin() + 164, file.begin() + 179), "a/b/surface.bin");
    EXPECT_EQ(le64(file, 179), payload.size());
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(head), file.end()), payload);
    EXPECT_EQ(file, envelope(payload, cache::kDecodeCacheSchemaVersion, std::nullopt, source));

    const auto loaded = cache::load_tamsel<SurfaceFields>(path, source);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(gridded::encode_payload(**loaded), payload);
}

TEST(DecodeCache, DamagedForeignAndOutdatedFilesAreSetAsideAsMisses) {
    const Bytes payload = gridded::encode_payload(small_surface());
    const Bytes good = envelope(payload);
    const auto legacy = [&](std::uint32_t version) {
        Bytes b(4 + payload.size());
        put_le(b, 0, version, 4);
        std::copy(payload.begin(), payload.end(), b.begin() + 4);
        return b;
    };
    Bytes huge_count = payload;  // the lat count claims 2^60 values
    put_le(huge_count, 0, std::uint64_t{1} << 60, 8);
    std::string upper = vorlant_io::cache::sha256_hex(payload);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        Bytes file;
        const char* tag;
    };
    const Case cases[] = {
        {"one payload byte flipped", [&] { Bytes b = good; b[300] ^= 0x10; return b; }(), "payload_attestation_mismatch"},
        {"a later version", [&] { Bytes b = good; put_le(b, 0, cache::kDecodeCacheSchemaVersion + 1, 4); return b; }(),
         "schema_mismatch"},
        // A record of version 3 was decoded before the messages were chosen
        // as now: it may hold a message the decode sets aside.
        {"version 3", [&] { Bytes b = good; put_le(b, 0, 3, 4); return b; }(), "schema_mismatch"},
        // Before: a record of version 4 was served, and with it a rotated
        // grid's winds along its axes under the projection that blocks every map.
        {"version 4", [&] { Bytes b = good; put_le(b, 0, 4, 4); return b; }(), "schema_mismatch"},
        // Before: a record of version 6 held pressure levels in different
        // frames, turned as the first level's.
        {"version 6", [&] { Bytes b = good; put_le(b, 0, 6, 4); return b; }(), "schema_mismatch"},
        {"payload length field off by one", [&] { Bytes b = good; put_le(b, 4, payload.size() - 1, 8); return b; }(),
         "payload_attestation_mismatch"},
        {"digest in upper case", envelope(payload, cache::kDecodeCacheSchemaVersion, upper), "payload_attestation_mismatch"},
        {"a valid digest over bytes that are no record", envelope(Bytes{1, 2, 3, 4, 5}), "payload_decode_error"},
        {"a valid digest over a record whose count is 2^60", envelope(huge_count), "payload_decode_error"},
        {"an envelope whose payload count is 2^60",
         [&] { Bytes b = good; put_le(b, good.size() - payload.size() - 8, std::uint64_t{1} << 60, 8); return b; }(),
         "decode_error"},
        {"a source text whose length is 2^62", [&] { Bytes b = good; put_le(b, 84, std::uint64_t{1} << 62, 8); return b; }(),
         "decode_error"},
        // Whole and attested, but not this file's record. Before: a copy of
        // another hour's record was served as this hour's.
        {"decoded from other bytes", envelope(payload, cache::kDecodeCacheSchemaVersion, std::nullopt, {vorlant_io::cache::sha256_hex(Bytes{1}), "surface.bin"}),
         "source_mismatch"},
        {"the record of another place", envelope(payload, cache::kDecodeCacheSchemaVersion, std::nullopt, {kSourceDigest, "pressure.bin"}),
         "source_mismatch"},
        // The older forms: nothing ties them to their bytes; never served.
        {"version 2: a digest and a record", version2(payload), "schema_mismatch"},
        {"legacy: u32 1 and a record", legacy(1), "schema_mismatch"},
        {"a bare record", payload, "decode_error"},
        {"an empty file", Bytes{}, "decode_error"},
        {"three bytes", Bytes{2, 0, 0}, "decode_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "surface.bin";
        write_bytes(path, c.file);
        g_largest = 0;
        g_watch = true;
        const auto loaded = cache::load_tamsel<SurfaceFields>(path, kSource);
        g_watch = false;
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_FALSE(loaded->has_value());
        EXPECT_LT(g_largest.load(), std::size_t{1} << 20);
        const auto names = names_in(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const std::regex aside(fmt::format(R"(surface\.bin\.corrupt-{}-{}-\d+)", c.tag, ::getpid()));
        EXPECT_TRUE(std::regex_match(names[0], aside)) << names[0];
        EXPECT_EQ(read_bytes(dir / names[0]), c.file);
    }
}

TEST(DecodeCache, MissesCreateNothing) {
    TempDir dir;
    const fs::path absent = dir / "no" / "such" / "surface.bin";
    const auto miss = cache::load_tamsel<SurfaceFields>(absent, kSource);
    ASSERT_TRUE(miss);
    EXPECT_FALSE(*miss);
    EXPECT_FALSE(fs::exists(dir / "no"));  // a miss creates nothing

    // Quarantine of nothing does nothing.
    cache::quarantine_cache_file(dir / "nothing.bin", "decode_error");
    EXPECT_TRUE(names_in(dir.path()).empty());

    // Without the digest of its source nothing is stored or served.
    const fs::path path = dir / "surface.bin";
    ASSERT_TRUE(cache::store_tamsel(path, small_surface(), {"", "surface.bin"}));
    EXPECT_FALSE(fs::exists(path));
    write_bytes(path, envelope(gridded::encode_payload(small_surface()), cache::kDecodeCacheSchemaVersion, std::nullopt, {"", "surface.bin"}));
    EXPECT_FALSE(cache::load_tamsel<SurfaceFields>(path, {"", "surface.bin"}).value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"surface.bin"});
}

TEST(DecodeCache, WhatIsNotARegularFileIsSetAsideUnopenedAndUnfollowed) {
    // Before: a link to another hour's record was served through it, and a
    // FIFO (or a directory) at the path failed every run with "Invalid
    // argument" naming no path, and stayed.
    const Bytes good = envelope(gridded::encode_payload(small_surface()));
    struct Case {
        const char* name;
        std::function<void(const fs::path& path, const fs::path& elsewhere)> plant;
    };
    const Case cases[] = {
        {"a link to a good record", [&](const fs::path& p, const fs::path& elsewhere) {
             write_bytes(elsewhere, good);
             fs::create_symlink(elsewhere, p);
         }},
        {"a link to nothing", [](const fs::path& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); }},
        {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "cache" / "surface.bin";
        const fs::path elsewhere = dir / "elsewhere.bin";
        fs::create_directory(dir / "cache");
        c.plant(path, elsewhere);
        const auto loaded = cache::load_tamsel<SurfaceFields>(path, kSource);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_FALSE(loaded->has_value());
        const auto names = names_in(dir / "cache");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex(fmt::format(R"(surface\.bin\.corrupt-read_error-{}-\d+)", ::getpid()))))
            << names[0];
        // What a link pointed to is left as it was.
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_bytes(elsewhere), good);
        }
        // The next store and load work.
        ASSERT_TRUE(cache::store_tamsel(path, small_surface(), kSource));
        const auto again = cache::load_tamsel<SurfaceFields>(path, kSource);
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(gridded::encode_payload(**again), gridded::encode_payload(small_surface()));
    }
}

TEST(DecodeCache, ARecordCheckedOnceIsNotHashedAgainWhileItIsUnchanged) {
    using vorlant_io::cache::detail::record_digests_taken;
    TempDir dir;
    const fs::path path = dir / "surface.bin";
    ASSERT_TRUE(cache::store_tamsel(path, small_surface(), kSource));
    // A file is remembered once it is older than the time stamps' grain.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    auto before = record_digests_taken();
    ASSERT_TRUE(cache::load_tamsel<SurfaceFields>(path, kSource).value());
    ASSERT_TRUE(cache::load_tamsel<SurfaceFields>(path, kSource).value());
    EXPECT_EQ(record_digests_taken() - before, 1u);
    // A byte flipped in place (same size, same inode) is seen at once.
    Bytes flipped = read_bytes(path);
    flipped[flipped.size() - 3] ^= 0x01;
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(flipped.size() - 3));
        f.put(static_cast<char>(flipped[flipped.size() - 3]));
    }
    before = record_digests_taken();
    EXPECT_FALSE(cache::load_tamsel<SurfaceFields>(path, kSource).value());
    EXPECT_EQ(record_digests_taken() - before, 1u);
}

TEST(DecodeCache, NothingCreatedIsWritableByGroupOrOthersWhateverTheUmask) {
    TempDir dir;
    const mode_t old = ::umask(0);
    const auto stored = cache::store_tamsel(dir / "x" / "y" / "pressure.bin", small_pressure(), kSource);
    ::umask(old);
    ASSERT_TRUE(stored);
    for (const fs::path& p : {dir / "x", dir / "x" / "y", dir / "x" / "y" / "pressure.bin"}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << p;
    }
}

}  // namespace
