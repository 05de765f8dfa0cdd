#pragma once
// Decoder for the lossless Adaptive Entropy Coding of CCSDS 121.0-B (Rice
// coding with a unit-delay preprocessor) that GRIB2 template 5.42 uses. The
// whole input is in memory; running out of it ends the decode normally with
// the samples completed so far.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnwell/error.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "vorlant_base/result.hpp"

namespace tarnwell::grib2::unpack::aec_pure {

// Bits of the CCSDS flags octet of template 5.42. Only signed samples,
// preprocessing and RSI padding change how a stream decodes; the restricted
// option set shortens the option identifiers of 2- to 4-bit samples.
inline constexpr unsigned kSigned = 1;
inline constexpr unsigned kThreeOctets = 2;
inline constexpr unsigned kMsbFirst = 4;
inline constexpr unsigned kPreprocess = 8;
inline constexpr unsigned kRestricted = 16;
inline constexpr unsigned kPadRsi = 32;

struct Params {
    unsigned bits_per_sample = 0;  // n, 2 to 32
    unsigned block_size = 0;       // J, samples per block
    unsigned rsi = 0;              // S, blocks per reference sample interval
    unsigned flags = 0;
    // N, samples to produce; 0 derives a whole number of RSIs from the data.
    std::uint64_t samples = 0;

    [[nodiscard]] static Params from(const parser::DataRepresentation& drs);
};

using Samples = std::vector<std::uint32_t>;

// The samples as unsigned integers of the output width (1 octet for up to 8
// bits, 2 for up to 16, else 4); negative samples of a signed stream come
// out as their two's-complement bit patterns of that width. At most `limit`
// samples are produced.
[[nodiscard]] vorlant_base::Result<Samples, GribError> decode(parser::Bytes data, const Params& params,
                                                              std::uint64_t limit = UINT64_MAX);

// The decoder's working state: a bit reader over the input, the samples of
// the current reference sample interval (the tail of the output) and the
// preprocessor state. Samples are kept as doubles so that unpacking can have
// them scaled as they leave the interval: each flushed sample x becomes
// (reference + x * binary) * decimal, which with (0, 1, 1) is x itself.
// (reference + x * binary) * decimal
struct Scale {
    double reference = 0.0;
    double binary = 1.0;
    double decimal = 1.0;
};

class State {
public:
    State(parser::Bytes data, const Params& params, std::uint64_t samples, Scale scale = {});

    // Reads zero bits up to and including the next one bit, adding them to
    // the pending fundamental-sequence count; false when the input ends first.
    bool fs_ask();
    // Reads one fundamental-sequence code and returns its number of zero
    // bits; false in `ok` when the input ends first.
    std::uint32_t direct_get_fs(bool& ok);
    // Moves the samples from the flush position to the fill position into the
    // output, inverting the preprocessor when it is on, and scales them.
    void flush_kind();

    // Runs the decoder to the end of the input or of the samples; the
    // flushed (and scaled) samples.
    vorlant_base::Result<std::vector<double>, GribError> run() &&;

    // The bit reader; its state is copied into registers by run().
    struct Reader {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t next = 0;    // next input octet
        std::uint64_t acc = 0;   // bits not yet consumed, right-aligned
        unsigned held = 0;       // how many low bits of acc are valid (at most 63)
    };

private:
    Reader reader_;
    std::uint32_t fs_pending_ = 0;
    unsigned n_, j_, s_, flags_, id_len_;
    std::uint64_t samples_;
    std::uint32_t xmax_;
    std::uint32_t width_mask_;
    Scale scale_;
    std::vector<double> out_;     // raw samples, then flushed ones
    std::size_t filled_ = 0;      // samples in out_
    std::size_t flush_position_ = 0;  // first sample of the current interval
};

}  // namespace tarnwell::grib2::unpack::aec_pure
