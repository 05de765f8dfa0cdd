// CCSDS 121.0-B adaptive entropy decoder (template 5.42).

#include "tarnwell/grib2/aec.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "tarnwell/grib2/limits.hpp"
#include "bits.hpp"
#include "unpack_internal.hpp"

#define TARNWELL_INLINE inline __attribute__((always_inline))

namespace tarnwell::grib2::unpack {

namespace aec_pure {

namespace {

using vorlant_base::fail;
using Reader = State::Reader;

struct SecondExtension {
    std::uint32_t beta;
    std::uint32_t ms;
};

// For m from 0 to 90: beta is the largest integer with beta(beta+1)/2 <= m.
constexpr std::array<SecondExtension, 91> make_second_extension_table() {
    std::array<SecondExtension, 91> table{};
    std::uint32_t m = 0;
    for (std::uint32_t beta = 0; m < table.size(); ++beta) {
        for (std::uint32_t i = 0; i <= beta && m < table.size(); ++i, ++m) table[m] = {beta, beta * (beta + 1) / 2};
    }
    return table;
}

constexpr auto kSecondExtension = make_second_extension_table();

GribError decode_error(std::string text) { return GribError::unpack(fmt::format("AEC decode error: {}", text)); }

// Tops the reader up to at least 56 bits while whole octets remain; the
// accumulator is filled in whole octets, so held % 8 is what is left of the
// current octet.
TARNWELL_INLINE void refill(Reader& r) {
    if (r.next + 8 <= r.size) {
        const unsigned octets = (63 - r.held) >> 3;
        const std::uint64_t word = unpack::detail::load_be64(r.data + r.next);
        r.acc = (r.acc << (8 * octets)) | (word >> (64 - 8 * octets));
        r.held += 8 * octets;
        r.next += octets;
        return;
    }
    while (r.held <= 55 && r.next < r.size) {
        r.acc = (r.acc << 8) | r.data[r.next++];
        r.held += 8;
    }
}

TARNWELL_INLINE bool need(Reader& r, unsigned count) {
    if (r.held >= count) return true;
    refill(r);
    return r.held >= count;
}

// `count` (1 to 32) bits that need() has made available.
TARNWELL_INLINE std::uint32_t take(Reader& r, unsigned count) {
    r.held -= count;
    return static_cast<std::uint32_t>((r.acc >> r.held) & ((std::uint64_t{1} << count) - 1));
}

// One fundamental-sequence code: the number of zero bits before a one bit.
TARNWELL_INLINE bool fs(Reader& r, std::uint32_t& zeros) {
    std::uint32_t count = 0;
    for (;;) {
        if (r.held == 0) {
            refill(r);
            if (r.held == 0) return false;
        }
        const std::uint64_t aligned = r.acc << (64 - r.held);
        if (aligned != 0) {
            const auto z = static_cast<unsigned>(std::countl_zero(aligned));
            r.held -= z + 1;
            zeros = count + z;
            return true;
        }
        count += r.held;
        r.held = 0;
    }
}

}  // namespace

Params Params::from(const parser::DataRepresentation& drs) {
    return Params{drs.bits_per_value, drs.ccsds_block_size, drs.ccsds_rsi, drs.ccsds_flags, drs.num_points};
}

State::State(parser::Bytes data, const Params& p, std::uint64_t samples, Scale scale)
    : n_(p.bits_per_sample), j_(p.block_size), s_(p.rsi), flags_(p.flags), samples_(samples), scale_(scale) {
    reader_.data = data.data();
    reader_.size = data.size();
    if (n_ > 16) id_len_ = 5;
    else if (n_ > 8) id_len_ = 4;
    else if ((flags_ & kRestricted) && n_ <= 4) id_len_ = n_ <= 2 ? 1 : 2;
    else id_len_ = 3;
    xmax_ = (flags_ & kSigned) ? static_cast<std::uint32_t>((std::uint64_t{1} << (n_ - 1)) - 1)
                               : static_cast<std::uint32_t>((std::uint64_t{1} << n_) - 1);
    width_mask_ = n_ <= 8 ? 0xFFu : n_ <= 16 ? 0xFFFFu : 0xFFFFFFFFu;
    // Room for what the input can plausibly hold; zero blocks may still grow
    // it. The samples are added block by block, so no pass clears it first.
    out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(samples_, data.size() * 8 + std::uint64_t{j_} * s_)));
}

bool State::fs_ask() {
    std::uint32_t zeros = 0;
    const bool ok = fs(reader_, zeros);
    fs_pending_ += zeros;
    return ok;
}

std::uint32_t State::direct_get_fs(bool& ok) {
    std::uint32_t zeros = 0;
    ok = fs(reader_, zeros);
    return zeros;
}

void State::flush_kind() {
    double* samples = out_.data();
    const std::size_t end = filled_;
    std::size_t i = flush_position_;
    const Scale s = scale_;
    const std::uint32_t mask = width_mask_;
    const auto put = [&](std::size_t at, std::uint64_t x) {
        samples[at] = (s.reference + static_cast<double>(x) * s.binary) * s.decimal;
    };
    if (!(flags_ & kPreprocess)) {
        for (; i < end; ++i) put(i, static_cast<std::uint64_t>(samples[i]));
    } else if (i < end) {
        if (flags_ & kSigned) {
            const unsigned shift = 64 - n_;
            std::int64_t x =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(samples[i]) << shift) >> shift;
            const std::int64_t xmax = xmax_;
            put(i++, static_cast<std::uint32_t>(x) & mask);
            for (; i < end; ++i) {
                const auto d = static_cast<std::int64_t>(samples[i]);
                const std::int64_t half = (d + 1) >> 1;
                const std::int64_t delta = (d & 1) ? -half : d >> 1;
                if (x < 0) {
                    x = half <= xmax + x + 1 ? x + delta : d - xmax - 1;
                } else {
                    x = half <= xmax - x ? x + delta : xmax - d;
                }
                put(i, static_cast<std::uint32_t>(x) & mask);
            }
        } else {
            // A malformed stream can drive x beyond the sample range; what
            // is written is cut to the output width like any other sample.
            const std::uint64_t xmax = xmax_;
            const std::uint64_t upper = (xmax >> 1) + 1;
            std::uint64_t x = static_cast<std::uint64_t>(samples[i]);
            put(i++, x & mask);
            for (; i < end; ++i) {
                const auto d = static_cast<std::uint64_t>(samples[i]);
                const std::uint64_t half = (d + 1) >> 1;
                const std::uint64_t m = (x & upper) ? xmax : 0;
                if (half <= (m ^ x)) {
                    x = (d & 1) ? x - half : x + (d >> 1);
                } else {
                    x = m ^ d;
                }
                put(i, x & mask);
            }
        }
    }
    flush_position_ = end;
}

vorlant_base::Result<std::vector<double>, GribError> State::run() && {
    const std::uint64_t interval = std::uint64_t{j_} * s_;
    const std::uint32_t uncompressed = (1u << id_len_) - 1;
    const bool preprocess = flags_ & kPreprocess;
    const unsigned n = n_, j = j_, id_len = id_len_;
    const std::uint64_t mask = width_mask_;
    bool ref = preprocess;  // the first block of an interval starts with a reference sample
    std::array<std::uint32_t, 256> high{};
    Reader r = reader_;  // kept in registers
    std::size_t filled = filled_;
    double* out = out_.data();
    // Makes room for `count` more samples.
    const auto room = [&](std::uint64_t count) {
        if (filled + count > out_.size()) {
            if (filled + count > out_.capacity()) out_.reserve(std::max<std::size_t>(out_.capacity() * 2, filled + count));
            out_.resize(filled + count);
            out = out_.data();
        }
    };

    while (filled < samples_) {
        if (!need(r, id_len)) break;
        const std::uint32_t id = take(r, id_len);
        room(j);
        bool complete = true;  // false when the input ends inside the block
        if (id == 0) {
            if (!need(r, 1)) break;
            const bool second_extension = take(r, 1);
            const std::uint64_t blocks_before = (filled - flush_position_) / j;
            if (ref) {
                if (!need(r, n)) break;
                out[filled++] = take(r, n);
            }
            if (!second_extension) {
                std::uint32_t f;
                if (!fs(r, f)) break;
                std::uint64_t blocks;
                if (f < 4) {
                    blocks = f + 1;
                } else if (f == 4) {
                    // Remainder of segment: up to the end of the 64-block
                    // segment or of the interval, whichever comes first.
                    blocks = std::min<std::uint64_t>(s_ - blocks_before, 64 - blocks_before % 64);
                } else {
                    blocks = f;
                }
                const std::uint64_t zeros = blocks * j - (ref ? 1 : 0);
                const std::uint64_t used = filled - flush_position_;
                if (zeros > interval - used) {
                    return fail(decode_error(fmt::format(
                        "AEC: not enough RSI buffer space for {} zero samples (size={}, used={})", zeros, interval,
                        used)));
                }
                room(zeros);
                std::fill(out + filled, out + filled + zeros, 0.0);
                filled += zeros;
            } else {
                for (std::uint32_t i = ref ? 1 : 0; i < j;) {
                    std::uint32_t m;
                    if (!fs(r, m)) {
                        complete = false;
                        break;
                    }
                    if (m > 90) return fail(decode_error(fmt::format("AEC: SE table index out of bounds: {}", m)));
                    const std::uint32_t d1 = m - kSecondExtension[m].ms;
                    if (i % 2 == 0) {
                        out[filled++] = kSecondExtension[m].beta - d1;
                        ++i;
                        if (i >= j) break;  // an odd block size leaves no room for the pair's second sample
                    }
                    out[filled++] = d1;
                    ++i;
                }
            }
        } else if (id == uncompressed) {
            for (std::uint32_t i = 0; i < j; ++i) {
                if (!need(r, n)) {
                    complete = false;
                    break;
                }
                out[filled++] = take(r, n);
            }
        } else {
            const unsigned k = id - 1;
            if (ref) {
                if (!need(r, n)) break;
                out[filled++] = take(r, n);
            }
            const std::uint32_t count = j - (ref ? 1 : 0);
            std::uint32_t i = 0;
            for (; i < count; ++i) {
                if (!fs(r, high[i])) break;
            }
            if (i < count) break;  // the block's samples are not placed until their low bits are read
            // Samples are cut to the output width: only a malformed stream
            // has high parts that reach beyond it.
            if (k == 0) {
                for (i = 0; i < count; ++i) out[filled++] = high[i] & mask;
            } else {
                for (i = 0; i < count; ++i) {
                    if (!need(r, k)) {
                        complete = false;
                        break;
                    }
                    out[filled++] = static_cast<double>(((static_cast<std::uint64_t>(high[i]) << k) | take(r, k)) & mask);
                }
            }
        }
        if (!complete) break;

        if (filled - flush_position_ >= interval) {
            filled_ = filled;
            flush_kind();
            ref = preprocess;
            if (flags_ & kPadRsi) r.held -= r.held % 8;
        } else {
            ref = false;
        }
    }
    reader_ = r;
    filled_ = filled;
    flush_kind();
    out_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(filled_, samples_)));
    return std::move(out_);
}

namespace {

vorlant_base::Result<std::uint64_t, GribError> checked_samples(parser::Bytes data, const Params& p,
                                                               std::uint64_t limit) {
    if (p.bits_per_sample > 32) {
        return fail(GribError::unpack(fmt::format("AEC: bits_per_sample {} exceeds maximum of 32", p.bits_per_sample)));
    }
    if (p.bits_per_sample <= 1) {
        return fail(GribError::unpack(fmt::format("Invalid bits_per_sample: {}", p.bits_per_sample)));
    }
    if (p.block_size == 0 || p.rsi == 0) {
        return fail(decode_error(fmt::format("AEC: block size {} and reference sample interval {} must not be 0",
                                             p.block_size, p.rsi)));
    }
    if (p.block_size > 256) {
        return fail(decode_error(fmt::format("AEC: block size {} exceeds 256 samples", p.block_size)));
    }
    std::uint64_t samples = p.samples;
    if (samples == 0) {
        const std::uint64_t c = std::uint64_t{p.block_size} * p.rsi;
        const std::uint64_t k = static_cast<std::uint64_t>(data.size()) * 8 / p.bits_per_sample;
        samples = c * ((std::max(k, c) + c - 1) / c);
    }
    return std::min({samples, limit, grib2::kMaxGridPoints});
}

}  // namespace

vorlant_base::Result<Samples, GribError> decode(parser::Bytes data, const Params& p, std::uint64_t limit) {
    const std::uint64_t samples = VORLANT_TRY(checked_samples(data, p, limit));
    const std::vector<double> values = VORLANT_TRY(State(data, p, samples).run());
    return Samples(values.begin(), values.end());
}

}  // namespace aec_pure

namespace detail {

ValuesResult unpack_ccsds(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    if (data.empty() || drs.bits_per_value == 0) return Values{};
    aec_pure::Params params = aec_pure::Params::from(drs);
    // The compressed samples are the octets of the packed values (each
    // ceil(n/8) octets, most significant first) in containers whose size and
    // octet order the flags give: 3 octets for 17 to 24 bits only with the
    // 3-octet flag, and least significant octet first without the MSB flag.
    const unsigned n = drs.bits_per_value;
    const unsigned value_octets = (n + 7) / 8;
    const unsigned container = n <= 8 ? 1 : n <= 16 ? 2 : (n <= 24 && (drs.ccsds_flags & aec_pure::kThreeOctets)) ? 3 : 4;
    const bool msb = drs.ccsds_flags & aec_pure::kMsbFirst;
    const Scaling scaling(drs);
    if (msb && container == value_octets) {
        // The common case: samples are the values; they are scaled as they
        // leave the decoder.
        const std::uint64_t samples = VORLANT_TRY(aec_pure::checked_samples(data, params, limit));
        return aec_pure::State(data, params, samples, {scaling.reference, scaling.binary, scaling.decimal}).run();
    }
    if (params.samples != 0) params.samples = (params.samples * value_octets + container - 1) / container;
    const std::uint64_t sample_limit = (static_cast<std::uint64_t>(limit) * value_octets + container - 1) / container;
    const aec_pure::Samples samples = VORLANT_TRY(aec_pure::decode(data, params, sample_limit));
    std::vector<std::uint8_t> octets;
    octets.reserve(samples.size() * container);
    for (std::uint32_t x : samples) {
        for (unsigned i = 0; i < container; ++i) {
            const unsigned shift = 8 * (msb ? container - 1 - i : i);
            octets.push_back(static_cast<std::uint8_t>(x >> shift));
        }
    }
    Values out(std::min<std::size_t>(octets.size() / value_octets, limit));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < value_octets; ++b) v = (v << 8) | octets[i * value_octets + b];
        out[i] = scaling(static_cast<double>(v));
    }
    return out;
}

}  // namespace detail

}  // namespace tarnwell::grib2::unpack
