// The CCSDS decoder: its own cases, and about 1300 random streams coded by
// libaec, which our decoder must decode exactly as libaec does. libaec is
// called in the process (its `aec` tool costs a process per stream); a
// subset of the streams also goes through the `aec` tool to show that the
// tool writes and reads the very same bytes.

#include <libaec.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwell/grib2/aec.hpp"

namespace fs = std::filesystem;
namespace aec = tarnwell::grib2::unpack::aec_pure;

extern char** environ;

namespace {

// Packs bits most significant first.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    unsigned used = 0;  // bits used in the last octet
    // Widths above 64 write leading zeros: fs() of long runs puts a 1 after
    // them. (Shifting by 64 or more was undefined and wrote stray bits into
    // those runs once the tests were compiled at -O1.)
    void put(std::uint64_t value, unsigned width) {
        for (unsigned i = width; i-- > 0;) {
            if (used == 0) bytes.push_back(0);
            if (i < 64 && ((value >> i) & 1u)) bytes.back() |= static_cast<std::uint8_t>(0x80u >> used);
            used = (used + 1) % 8;
        }
    }
    void fs(unsigned zeros) { put(1, zeros + 1); }
};

aec::Samples decode(const std::vector<std::uint8_t>& data, aec::Params p) {
    auto r = aec::decode(data, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : aec::Samples{};
}

TEST(AecDecoder, RefusesImpossibleParameters) {
    const std::vector<std::uint8_t> data{0xFF, 0xFF};
    struct Case {
        aec::Params params;
        std::string message;
    };
    const Case cases[] = {
        {{1, 16, 64, 0, 10}, "Unpack error: Invalid bits_per_sample: 1"},
        {{33, 16, 64, 0, 10}, "Unpack error: AEC: bits_per_sample 33 exceeds maximum of 32"},
        {{16, 0, 64, 0, 10},
         "Unpack error: AEC decode error: AEC: block size 0 and reference sample interval 64 must not be 0"},
        {{16, 16, 0, 0, 10},
         "Unpack error: AEC decode error: AEC: block size 16 and reference sample interval 0 must not be 0"},
    };
    for (const Case& c : cases) {
        auto r = aec::decode(data, c.params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(AecDecoder, UncompressedBlockWithPreprocessingStartsWithTheReference) {
    // n = 8: 3-bit identifiers, all ones for an uncompressed block. The first
    // sample is the reference 100, the others mapped residuals 0, 1, 2, ...
    BitWriter w;
    w.put(0b111, 3);
    const std::uint32_t raw[16] = {100, 0, 1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t x : raw) w.put(x, 8);
    const auto out = decode(w.bytes, {8, 16, 1, aec::kPreprocess, 16});
    const aec::Samples expected{100, 100, 99, 100, 100, 100, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98};
    EXPECT_EQ(out, expected);
}

TEST(AecDecoder, ZeroBlocksToTheEndOfTheSegment) {
    // J = 8, RSI of 128 blocks, no preprocessing: ten split blocks with k = 0
    // (identifier 1) of samples 1, then the remainder-of-segment code (FS 4),
    // which fills the 54 blocks left in the first 64-block segment with zeros.
    BitWriter w;
    for (int b = 0; b < 10; ++b) {
        w.put(1, 3);
        for (int i = 0; i < 8; ++i) w.fs(1);
    }
    w.put(0, 3);  // low entropy
    w.put(0, 1);  // zero blocks
    w.fs(4);
    w.put(1, 3);  // and one more block of 2s
    for (int i = 0; i < 8; ++i) w.fs(2);
    const auto out = decode(w.bytes, {8, 8, 128, 0, 0});
    ASSERT_GE(out.size(), 65u * 8);
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(out[i], 1u) << i;
    for (std::size_t i = 80; i < 64 * 8; ++i) ASSERT_EQ(out[i], 0u) << i;
    for (std::size_t i = 64 * 8; i < 65 * 8; ++i) EXPECT_EQ(out[i], 2u) << i;
}

TEST(AecDecoder, ZeroBlocksBeyondTheIntervalAreRefused) {
    // Five zero blocks (FS 4 would be the remainder code; 5 means 5) in an
    // interval of four blocks.
    BitWriter w;
    w.put(0, 3);
    w.put(0, 1);
    w.fs(5);
    auto r = aec::decode(w.bytes, {8, 8, 4, 0, 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Unpack error: AEC decode error: AEC: not enough RSI buffer space for 40 zero samples (size=32, used=0)");
}

TEST(AecDecoder, SecondExtensionIndexAbove90IsRefused) {
    BitWriter w;
    w.put(0, 3);
    w.put(1, 1);
    w.fs(91);
    auto r = aec::decode(w.bytes, {8, 8, 4, 0, 8});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Unpack error: AEC decode error: AEC: SE table index out of bounds: 91");
}

TEST(AecDecoder, IdentifierWidthFollowsTheSampleWidth) {
    // One uncompressed block of 8 samples each: identifiers of 4 bits for
    // n = 12 and 5 bits for n = 24; n = 3 uses 3 bits, 2 with the restricted set.
    struct Case {
        unsigned n;
        unsigned id_bits;
        unsigned flags;
    };
    for (const Case c : {Case{12, 4, 0}, Case{24, 5, 0}, Case{3, 3, 0}, Case{3, 2, aec::kRestricted},
                         Case{2, 1, aec::kRestricted}}) {
        BitWriter w;
        w.put((1u << c.id_bits) - 1, c.id_bits);
        for (std::uint32_t i = 0; i < 8; ++i) w.put((i * 3 + 1) & ((1u << c.n) - 1), c.n);
        const auto out = decode(w.bytes, {c.n, 8, 1, c.flags, 8});
        ASSERT_EQ(out.size(), 8u) << c.n;
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], (i * 3 + 1) & ((1u << c.n) - 1)) << c.n;
    }
}

TEST(AecDecoder, InputEndingInsideAnIntervalKeepsTheSamplesPlaced) {
    // Two uncompressed blocks with preprocessing, the second cut after three
    // of its samples: everything placed is flushed through the inverse.
    BitWriter w;
    w.put(0b111, 3);
    for (std::uint32_t x : {50u, 2u, 2u, 2u, 2u, 2u, 2u, 2u}) w.put(x, 8);
    w.put(0b111, 3);
    for (std::uint32_t x : {1u, 1u, 1u}) w.put(x, 8);
    w.bytes.resize(w.bytes.size() - (w.used ? 0 : 0));
    const auto out = decode(w.bytes, {8, 8, 16, aec::kPreprocess, 0});
    const aec::Samples expected{50, 51, 52, 53, 54, 55, 56, 57, 56, 55, 54};
    EXPECT_EQ(out, expected);
}

TEST(AecDecoder, SamplesOfAMalformedStreamAreCutToTheOutputWidth) {
    // A split block (k = 1) whose first high part is 100000: beyond 16 bits.
    BitWriter w;
    w.put(2, 4);
    w.fs(100000);
    for (int i = 1; i < 8; ++i) w.fs(0);
    for (int i = 0; i < 8; ++i) w.put(1, 1);
    const auto out = decode(w.bytes, {16, 8, 1, 0, 8});
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], (100000u * 2 + 1) & 0xFFFFu);
    EXPECT_EQ(out[7], 1u);
}

TEST(AecDecoder, PreprocessorRunawayIsCutToTheOutputWidth) {
    // n = 12 with preprocessing; residuals beyond the sample range (possible
    // only in a malformed stream) drive x past 16 bits: 0, 60001, 90001.
    BitWriter w;
    w.put(2, 4);  // split, k = 1
    w.put(0, 12);  // reference sample
    for (std::uint32_t q : {30000u, 30000u, 0u, 0u, 0u, 0u, 0u}) w.fs(q);
    for (std::uint32_t low : {1u, 0u, 0u, 0u, 0u, 0u, 0u}) w.put(low, 1);
    const auto out = decode(w.bytes, {12, 8, 1, aec::kPreprocess, 8});
    const aec::Samples expected{0, 60001, 90001 & 0xFFFF, 90001 & 0xFFFF, 90001 & 0xFFFF,
                                90001 & 0xFFFF, 90001 & 0xFFFF, 90001 & 0xFFFF};
    EXPECT_EQ(out, expected);
}

TEST(AecDecoder, PaddedIntervalsStartOnAnOctet) {
    // RSI of one block: with the padding flag each interval starts on an
    // octet boundary, so the 3 + 8*8 = 67 bits of a block are padded to 72.
    BitWriter w;
    for (std::uint32_t block = 0; block < 3; ++block) {
        w.put(0b111, 3);
        for (std::uint32_t i = 0; i < 8; ++i) w.put(block * 10 + i, 8);
        if (w.used) w.put(0, 8 - w.used);
    }
    const auto out = decode(w.bytes, {8, 8, 1, aec::kPadRsi, 24});
    ASSERT_EQ(out.size(), 24u);
    for (std::uint32_t i = 0; i < 24; ++i) EXPECT_EQ(out[i], (i / 8) * 10 + i % 8);
}

// ---- Random streams against `aec` ----

struct StreamCase {
    unsigned n = 0, j = 0, rsi = 0, flags = 0;
    bool three_octets = false;  // 17 to 24 bits in 3-octet containers
    std::size_t count = 0;
    int kind = 0;
    std::uint64_t seed = 0;
};

unsigned container_octets(const StreamCase& c) {
    return c.n <= 8 ? 1 : c.n <= 16 ? 2 : (c.n <= 24 && c.three_octets) ? 3 : 4;
}

// Samples that exercise every coding option: smooth walks (split samples),
// runs of equal values (zero blocks, second extension), full-range noise
// (uncompressed blocks) and a mixture of the three.
std::vector<std::int64_t> make_samples(const StreamCase& c) {
    std::mt19937_64 rng(c.seed);
    const bool is_signed = c.flags & aec::kSigned;
    const std::int64_t lo = is_signed ? -(std::int64_t{1} << (c.n - 1)) : 0;
    const std::int64_t hi = is_signed ? (std::int64_t{1} << (c.n - 1)) - 1 : (std::int64_t{1} << c.n) - 1;
    std::uniform_int_distribution<std::int64_t> any(lo, hi);
    std::vector<std::int64_t> out(c.count);
    std::int64_t x = any(rng);
    for (std::size_t i = 0; i < c.count; ++i) {
        int kind = c.kind == 3 ? static_cast<int>((i / 97) % 3) : c.kind;
        switch (kind) {
            case 0: {  // random walk with steps of a few units
                const std::int64_t step = static_cast<std::int64_t>(rng() % 9) - 4;
                x = std::clamp(x + step * static_cast<std::int64_t>(1 + (rng() % 3 == 0 ? rng() % 50 : 0)), lo, hi);
                break;
            }
            case 1:  // long runs of one value, mostly the minimum
                if (rng() % 200 == 0) x = rng() % 2 ? lo : any(rng);
                if (i == 0) x = lo;
                break;
            default: x = any(rng); break;
        }
        out[i] = x;
    }
    return out;
}

// Signed samples go to libaec as n-bit two's complement, not sign-extended.
std::string raw_octets(const std::vector<std::int64_t>& samples, const StreamCase& c) {
    const unsigned octets = container_octets(c);
    const bool msb = c.flags & aec::kMsbFirst;
    const std::uint64_t mask = (std::uint64_t{1} << c.n) - 1;
    std::string bytes;
    for (std::int64_t s : samples) {
        const auto u = static_cast<std::uint64_t>(s) & mask;
        for (unsigned i = 0; i < octets; ++i) {
            const unsigned shift = 8 * (msb ? octets - 1 - i : i);
            bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
        }
    }
    return bytes;
}

// The samples libaec decoded, as our decoder reports them: unsigned integers
// of 1, 2 or 4 octets.
std::vector<std::uint32_t> samples_of(const std::string& bytes, const StreamCase& c) {
    const unsigned octets = container_octets(c);
    const bool msb = c.flags & aec::kMsbFirst;
    const unsigned width = c.n <= 8 ? 8 : c.n <= 16 ? 16 : 32;
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at + octets <= bytes.size(); at += octets) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < octets; ++i) {
            const auto octet = static_cast<std::uint8_t>(bytes[at + i]);
            v |= std::uint64_t{octet} << (8 * (msb ? octets - 1 - i : i));
        }
        // A reconstructed signed sample in a 3-octet container is
        // sign-extended into 4 (raw samples, without preprocessing, are not).
        if ((c.flags & aec::kSigned) && (c.flags & aec::kPreprocess) && octets == 3 && (v & 0x800000u)) {
            v |= 0xFF000000u;
        }
        out.push_back(static_cast<std::uint32_t>(v & ((std::uint64_t{1} << width) - 1)));
    }
    return out;
}

bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// libaec 1.0.6 accepts the padding flag but writes no padding, so a padded
// stream is made by coding each reference sample interval on its own (each
// is independent and ends on an octet boundary) and joining the pieces; the
// reference result is libaec's decoding of each piece.
std::vector<std::string> aec_options(const StreamCase& c) {
    std::vector<std::string> o{"aec"};
    if (c.three_octets) o.push_back("-3");
    if (!(c.flags & aec::kPreprocess)) o.push_back("-N");
    if (c.flags & aec::kMsbFirst) o.push_back("-m");
    if (c.flags & aec::kSigned) o.push_back("-s");
    if (c.flags & aec::kRestricted) o.push_back("-t");
    for (const auto& [opt, v] : {std::pair{"-n", c.n}, {"-j", c.j}, {"-r", c.rsi}}) {
        o.push_back(opt);
        o.push_back(std::to_string(v));
    }
    return o;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

aec_stream libaec_stream(const StreamCase& c) {
    aec_stream s{};
    s.bits_per_sample = c.n;
    s.block_size = c.j;
    s.rsi = c.rsi;
    // Without padding: libaec would expect it when decoding but not write it.
    s.flags = (c.flags & ~aec::kPadRsi) | (c.three_octets ? AEC_DATA_3BYTE : 0);
    return s;
}

bool libaec_encode(const StreamCase& c, const std::string& raw, std::vector<std::uint8_t>& coded) {
    aec_stream s = libaec_stream(c);
    coded.assign(raw.size() * 2 + 1024, 0);
    s.next_in = reinterpret_cast<const unsigned char*>(raw.data());
    s.avail_in = raw.size();
    s.next_out = coded.data();
    s.avail_out = coded.size();
    if (aec_buffer_encode(&s) != AEC_OK) return false;
    coded.resize(s.total_out);
    return true;
}

bool libaec_decode(const StreamCase& c, const std::vector<std::uint8_t>& coded, std::size_t samples,
                   std::string& raw) {
    aec_stream s = libaec_stream(c);
    // Room for the samples rounded up to a whole block.
    raw.assign((samples + c.j) * container_octets(c), '\0');
    s.next_in = coded.data();
    s.avail_in = coded.size();
    s.next_out = reinterpret_cast<unsigned char*>(raw.data());
    s.avail_out = raw.size();
    const int status = aec_buffer_decode(&s);
    if (status != AEC_OK && status != AEC_MEM_ERROR) return false;  // MEM: output full
    raw.resize(std::min<std::size_t>(s.total_out, samples * container_octets(c)));
    return true;
}

// Codes the samples with libaec and decodes them with libaec; returns the
// stream and the reference samples, or an error text.
std::string code_with_libaec(const StreamCase& c, const std::vector<std::int64_t>& samples,
                             std::vector<std::uint8_t>& stream, std::vector<std::uint32_t>& reference) {
    const std::size_t piece = (c.flags & aec::kPadRsi) ? std::size_t{c.j} * c.rsi : samples.size();
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        const std::vector<std::int64_t> part(
            samples.begin() + static_cast<std::ptrdiff_t>(at),
            samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + piece)));
        std::vector<std::uint8_t> coded;
        std::string decoded;
        if (!libaec_encode(c, raw_octets(part, c), coded)) return "libaec cannot encode";
        if (!libaec_decode(c, coded, part.size(), decoded)) return "libaec cannot decode";
        stream.insert(stream.end(), coded.begin(), coded.end());
        const auto values = samples_of(decoded, c);
        reference.insert(reference.end(), values.begin(), values.end());
    }
    return "";
}

std::vector<StreamCase> stream_cases() {
    // Every width from 2 to 32 with every combination of the signed,
    // preprocessing, padding and octet-order flags (the restricted set for
    // widths up to 4, 3-octet containers for 17 to 24 bits), block sizes
    // 8 to 64 and intervals from 1 to 4096 blocks.
    std::vector<StreamCase> out;
    std::mt19937_64 rng(4242);
    const unsigned blocks[] = {8, 16, 32, 64};
    const unsigned intervals[] = {1, 2, 3, 16, 64, 128, 4096};
    for (unsigned n = 2; n <= 32; ++n) {
        for (unsigned combo = 0; combo < 64; ++combo) {
            StreamCase c;
            c.n = n;
            c.flags = ((combo & 1) ? aec::kSigned : 0) | ((combo & 2) ? aec::kPreprocess : 0) |
                      ((combo & 4) ? aec::kPadRsi : 0) | ((combo & 8) ? aec::kMsbFirst : 0);
            if (combo & 16) {  // (combo & 32: a second stream of other samples and sizes)
                if (n <= 4) c.flags |= aec::kRestricted;
                else if (n > 16 && n <= 24) c.three_octets = true;
                else continue;
            }
            c.j = blocks[rng() % 4];
            c.rsi = intervals[rng() % 7];
            c.count = 1 + rng() % 3000;
            // Padded streams are coded one interval at a time: keep them to
            // a few intervals.
            if (c.flags & aec::kPadRsi) c.count = std::min<std::size_t>(c.count, 3 * c.j * c.rsi + rng() % (c.j * c.rsi));
            c.kind = static_cast<int>(rng() % 4);
            c.seed = rng();
            out.push_back(c);
        }
    }
    return out;
}

TEST(AecDecoder, DecodesRandomStreamsLikeLibaec) {
    const auto cases = stream_cases();
    ASSERT_GE(cases.size(), 1000u);

    std::vector<std::string> failures(cases.size());
    std::atomic<std::size_t> next{0};
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < cases.size();) {
                const StreamCase& c = cases[i];
                std::vector<std::uint8_t> stream;
                std::vector<std::uint32_t> reference;
                failures[i] = code_with_libaec(c, make_samples(c), stream, reference);
                if (!failures[i].empty()) continue;
                auto ours = aec::decode(stream, {c.n, c.j, c.rsi, c.flags, c.count});
                if (!ours) {
                    failures[i] = ours.error().message();
                } else if (*ours != reference) {
                    std::size_t k = 0;
                    while (k < std::min(ours->size(), reference.size()) && (*ours)[k] == reference[k]) ++k;
                    failures[i] = "differs from sample " + std::to_string(k) + " of " +
                                  std::to_string(reference.size()) + " (ours " + std::to_string(ours->size()) + ")";
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (failures[i].empty()) continue;
        if (failed++ < 10) {
            const StreamCase& c = cases[i];
            ADD_FAILURE() << "n=" << c.n << " j=" << c.j << " r=" << c.rsi << " flags=" << c.flags
                          << " 3oct=" << c.three_octets << " count=" << c.count << " kind=" << c.kind << ": "
                          << failures[i];
        }
    }
    EXPECT_EQ(failed, 0u) << "of " << cases.size() << " streams";
}

TEST(AecDecoder, TheAecToolWritesAndReadsWhatTheLibraryDoes) {
    // One stream per sample width and flag set, through `aec` and `aec -d`:
    // the tool's stream must be the library's, and its decoding ours.
    char pattern[] = "/tmp/tarnwell-aec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const auto cases = stream_cases();
    std::size_t checked = 0;
    for (std::size_t i = 0; i < cases.size(); i += 29) {
        const StreamCase& c = cases[i];
        if (c.flags & aec::kPadRsi) continue;  // the tool writes no padding
        SCOPED_TRACE("n=" + std::to_string(c.n) + " flags=" + std::to_string(c.flags));
        const auto samples = make_samples(c);
        const std::string raw = raw_octets(samples, c);
        const fs::path in = dir / "in.raw", coded = dir / "out.aec", back = dir / "back.raw";
        std::ofstream(in, std::ios::binary) << raw;
        auto encode = aec_options(c);
        encode.insert(encode.end(), {in.string(), coded.string()});
        auto decode_args = aec_options(c);
        decode_args.insert(decode_args.begin() + 1, "-d");
        decode_args.insert(decode_args.end(), {coded.string(), back.string()});
        ASSERT_TRUE(run(encode));
        ASSERT_TRUE(run(decode_args));
        std::vector<std::uint8_t> library;
        ASSERT_TRUE(libaec_encode(c, raw, library));
        const auto stream = read_bytes(coded);
        EXPECT_EQ(stream, library);
        const auto bytes = read_bytes(back);
        auto reference = samples_of(std::string(bytes.begin(), bytes.end()), c);
        reference.resize(std::min(reference.size(), c.count));
        auto ours = aec::decode(stream, {c.n, c.j, c.rsi, c.flags, c.count});
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(*ours, reference);
        ++checked;
    }
    fs::remove_all(dir);
    EXPECT_GE(checked, 20u);
}

}  // namespace
