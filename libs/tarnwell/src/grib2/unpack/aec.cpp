// CCSDS 121.0-B adaptive entropy decoder (template 5.42).

#include "tarnwell/grib2/aec.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "../limits.hpp"
#include "bits.hpp"
#include "unpack_internal.hpp"

namespace tarnwell::grib2::unpack {

namespace aec_pure {

namespace {

using vorlant_base::fail;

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

}  // namespace

Params Params::from(const parser::DataRepresentation& drs) {
    return Params{drs.bits_per_value, drs.ccsds_block_size, drs.ccsds_rsi, drs.ccsds_flags, drs.num_points};
}

State::State(parser::Bytes data, const Params& p, std::uint64_t samples)
    : data_(data.data()), size_(data.size()), n_(p.bits_per_sample), j_(p.block_size), s_(p.rsi), flags_(p.flags),
      samples_(samples) {
    if (n_ > 16) id_len_ = 5;
    else if (n_ > 8) id_len_ = 4;
    else if ((flags_ & kRestricted) && n_ <= 4) id_len_ = n_ <= 2 ? 1 : 2;
    else id_len_ = 3;
    xmax_ = (flags_ & kSigned) ? static_cast<std::uint32_t>((std::uint64_t{1} << (n_ - 1)) - 1)
                               : static_cast<std::uint32_t>((std::uint64_t{1} << n_) - 1);
    width_mask_ = n_ <= 8 ? 0xFFu : n_ <= 16 ? 0xFFFFu : 0xFFFFFFFFu;
    // Reserve what the input can plausibly hold; zero blocks may still grow it.
    out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(samples_, size_ * 8 + std::uint64_t{j_} * s_)));
}

void State::refill() {
    if (next_ + 8 <= size_) {
        // Take as many whole octets as fit below 64 bits in one load.
        const unsigned octets = (64 - held_) >> 3;
        if (octets == 0) return;
        const std::uint64_t word = unpack::detail::load_be64(data_ + next_);
        acc_ = octets == 8 ? word : (acc_ << (8 * octets)) | (word >> (64 - 8 * octets));
        held_ += 8 * octets;
        next_ += octets;
        return;
    }
    while (held_ <= 56 && next_ < size_) {
        acc_ = (acc_ << 8) | data_[next_++];
        held_ += 8;
    }
}

bool State::has(unsigned count) {
    if (held_ >= count) return true;
    refill();
    return held_ >= count;
}

std::uint32_t State::take(unsigned count) {
    held_ -= count;
    return static_cast<std::uint32_t>((acc_ >> held_) & ((std::uint64_t{1} << count) - 1));
}

bool State::fs_ask() {
    for (;;) {
        if (held_ == 0) {
            refill();
            if (held_ == 0) return false;
        }
        const std::uint64_t aligned = acc_ << (64 - held_);
        if (aligned == 0) {
            fs_pending_ += held_;
            held_ = 0;
            continue;
        }
        const unsigned zeros = static_cast<unsigned>(std::countl_zero(aligned));
        fs_pending_ += zeros;
        held_ -= zeros + 1;
        return true;
    }
}

std::uint32_t State::direct_get_fs(bool& ok) {
    if (held_ != 0) {
        const std::uint64_t aligned = acc_ << (64 - held_);
        if (aligned != 0) {
            const unsigned zeros = static_cast<unsigned>(std::countl_zero(aligned));
            held_ -= zeros + 1;
            ok = true;
            return zeros;
        }
    }
    fs_pending_ = 0;
    ok = fs_ask();
    return fs_pending_;
}

void State::flush_kind() {
    std::uint32_t* samples = out_.data();
    const std::size_t end = out_.size();
    std::size_t i = flush_position_;
    if (!(flags_ & kPreprocess) || i >= end) {
        flush_position_ = end;
        return;
    }
    const std::uint32_t mask = width_mask_;
    if (flags_ & kSigned) {
        const unsigned shift = 64 - n_;
        std::int64_t x = static_cast<std::int64_t>(static_cast<std::uint64_t>(samples[i]) << shift) >> shift;
        const std::int64_t xmax = xmax_;
        samples[i++] = static_cast<std::uint32_t>(x) & mask;
        for (; i < end; ++i) {
            const std::int64_t d = samples[i];
            const std::int64_t half = (d + 1) >> 1;
            const std::int64_t delta = (d & 1) ? -half : d >> 1;
            if (x < 0) {
                x = half <= xmax + x + 1 ? x + delta : d - xmax - 1;
            } else {
                x = half <= xmax - x ? x + delta : xmax - d;
            }
            samples[i] = static_cast<std::uint32_t>(x) & mask;
        }
    } else {
        const std::uint64_t xmax = xmax_;
        const std::uint64_t upper = (xmax >> 1) + 1;
        std::uint64_t x = samples[i++];
        for (; i < end; ++i) {
            const std::uint64_t d = samples[i];
            const std::uint64_t half = (d + 1) >> 1;
            const std::uint64_t m = (x & upper) ? xmax : 0;
            if (half <= (m ^ x)) {
                x = (d & 1) ? x - half : x + (d >> 1);
            } else {
                x = m ^ d;
            }
            samples[i] = static_cast<std::uint32_t>(x);
        }
    }
    flush_position_ = end;
}

vorlant_base::Result<Samples, GribError> State::run() && {
    const std::uint64_t interval = std::uint64_t{j_} * s_;
    const std::uint32_t uncompressed = (1u << id_len_) - 1;
    const bool preprocess = flags_ & kPreprocess;
    bool ref = preprocess;  // the first block of an interval starts with a reference sample
    std::array<std::uint32_t, 256> high{};

    while (out_.size() < samples_) {
        if (!has(id_len_)) break;
        const std::uint32_t id = take(id_len_);
        bool complete = true;  // false when the input ends inside the block
        if (id == 0) {
            if (!has(1)) break;
            const bool second_extension = take(1);
            const std::uint64_t blocks_before = (out_.size() - flush_position_) / j_;
            if (ref) {
                if (!has(n_)) break;
                put(take(n_));
            }
            if (!second_extension) {
                bool ok;
                const std::uint32_t fs = direct_get_fs(ok);
                if (!ok) break;
                std::uint64_t blocks;
                if (fs < 4) {
                    blocks = fs + 1;
                } else if (fs == 4) {
                    // Remainder of segment: up to the end of the 64-block
                    // segment or of the interval, whichever comes first.
                    blocks = std::min<std::uint64_t>(s_ - blocks_before, 64 - blocks_before % 64);
                } else {
                    blocks = fs;
                }
                const std::uint64_t zeros = blocks * j_ - (ref ? 1 : 0);
                const std::uint64_t used = out_.size() - flush_position_;
                if (zeros > interval - used) {
                    return fail(decode_error(fmt::format(
                        "AEC: not enough RSI buffer space for {} zero samples (size={}, used={})", zeros, interval,
                        used)));
                }
                out_.resize(out_.size() + zeros, 0);
            } else {
                for (std::uint32_t i = ref ? 1 : 0; i < j_;) {
                    bool ok;
                    const std::uint32_t m = direct_get_fs(ok);
                    if (!ok) {
                        complete = false;
                        break;
                    }
                    if (m > 90) return fail(decode_error(fmt::format("AEC: SE table index out of bounds: {}", m)));
                    const std::uint32_t d1 = m - kSecondExtension[m].ms;
                    if (i % 2 == 0) {
                        put(kSecondExtension[m].beta - d1);
                        ++i;
                        if (i >= j_) break;  // an odd block size leaves no room for the pair's second sample
                    }
                    put(d1);
                    ++i;
                }
            }
        } else if (id == uncompressed) {
            for (std::uint32_t i = 0; i < j_; ++i) {
                if (!has(n_)) {
                    complete = false;
                    break;
                }
                put(take(n_));
            }
        } else {
            const unsigned k = id - 1;
            if (ref) {
                if (!has(n_)) break;
                put(take(n_));
            }
            const std::uint32_t count = j_ - (ref ? 1 : 0);
            std::uint32_t i = 0;
            for (; i < count; ++i) {
                bool ok;
                high[i] = direct_get_fs(ok);
                if (!ok) break;
            }
            if (i < count) break;  // the block's samples are not placed until their low bits are read
            if (k == 0) {
                for (i = 0; i < count; ++i) put(high[i]);
            } else {
                for (i = 0; i < count; ++i) {
                    if (!has(k)) {
                        complete = false;
                        break;
                    }
                    put((high[i] << k) | take(k));
                }
            }
        }
        if (!complete) break;

        if (out_.size() - flush_position_ >= interval) {
            flush_kind();
            ref = preprocess;
            if (flags_ & kPadRsi) held_ -= held_ % 8;
        } else {
            ref = false;
        }
    }
    flush_kind();
    if (out_.size() > samples_) out_.resize(static_cast<std::size_t>(samples_));
    return std::move(out_);
}

vorlant_base::Result<Samples, GribError> decode(parser::Bytes data, const Params& p, std::uint64_t limit) {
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
    samples = std::min({samples, limit, grib2::kMaxGridPoints});
    return State(data, p, samples).run();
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
    const bool plain = msb && container == value_octets;
    if (!plain && params.samples != 0) {
        params.samples = (params.samples * value_octets + container - 1) / container;
    }
    const std::uint64_t sample_limit =
        plain ? limit : (static_cast<std::uint64_t>(limit) * value_octets + container - 1) / container;
    aec_pure::Samples samples = VORLANT_TRY(aec_pure::decode(data, params, sample_limit));
    if (!plain) {
        std::vector<std::uint8_t> octets;
        octets.reserve(samples.size() * container);
        for (std::uint32_t x : samples) {
            for (unsigned i = 0; i < container; ++i) {
                const unsigned shift = 8 * (msb ? container - 1 - i : i);
                octets.push_back(static_cast<std::uint8_t>(x >> shift));
            }
        }
        const std::size_t count = std::min<std::size_t>(octets.size() / value_octets, limit);
        samples.assign(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            for (unsigned b = 0; b < value_octets; ++b) v = (v << 8) | octets[i * value_octets + b];
            samples[i] = v;
        }
    }
    Values out(samples.size());
    scale_into(samples.data(), samples.size(), Scaling(drs), out.data());
    return out;
}

}  // namespace detail

}  // namespace tarnwell::grib2::unpack
