// Template 5.40: JPEG 2000 code streams, decoded by OpenJPEG from memory.

#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tarnwell/grib2/unpack_jpeg2000.hpp"
#include "unpack_internal.hpp"

namespace tarnwell::grib2::unpack {

namespace unpack_jpeg2000 {

// Decodes a JPEG 2000 field held in memory into scaled values. OpenJPEG pulls its input through
// the read, skip and seek callbacks, which share one cursor over the caller's octets and move its
// position. The unpack function picks the format from the leading octets, wires the cursor to a
// stream, reads the header, checks the image size and only then decodes and scales. A session
// object releases the OpenJPEG handles on success and on failure alike.
std::size_t j2k_read(void* buffer, std::size_t count, void* user) {
    auto* c = static_cast<Cursor*>(user);
    // OpenJPEG recognises the end of the stream by this value, not by 0.
    if (buffer == nullptr || count == 0 || c->position >= c->length) return static_cast<std::size_t>(-1);
    // The last read may be short: with 10 octets left, a request for 1048576 copies 10.
    const std::size_t n = std::min(count, c->length - c->position);
    std::memcpy(buffer, c->data + c->position, n);
    c->position += n;
    return n;
}

// Moves relative to the current position, in either direction, and keeps the cursor within 0 to
// length.
std::int64_t j2k_skip(std::int64_t count, void* user) {
    auto* c = static_cast<Cursor*>(user);
    const auto length = static_cast<std::int64_t>(c->length);
    const std::int64_t position = static_cast<std::int64_t>(c->position);
    std::int64_t target;
    if (count >= 0) {
        // Comparing with the octets left avoids a sum that could overflow. With length 100 and
        // position 90, a skip of 20 exceeds the 10 left and lands on 100.
        target = count > length - position ? length : position + count;
    } else {
        // Backward, position 10 and count -30 land on 0.
        target = -count > position ? 0 : position + count;
    }
    c->position = static_cast<std::size_t>(target);
    return count;
}

// Takes an absolute offset. One equal to the length is accepted and leaves nothing to read; a
// refused offset leaves the position unchanged.
int j2k_seek(std::int64_t offset, void* user) {
    auto* c = static_cast<Cursor*>(user);
    if (offset < 0 || static_cast<std::uint64_t>(offset) > c->length) return 0;
    c->position = static_cast<std::size_t>(offset);
    return 1;
}

// Called by OpenJPEG when the stream is destroyed. It frees the cursor only, as the octets belong
// to the caller.
void j2k_free(void* user) { delete static_cast<Cursor*>(user); }

}  // namespace unpack_jpeg2000

namespace detail {

namespace {

using vorlant_base::fail;

GribError j2k_error(std::string text) { return GribError::unpack(std::move(text)); }

// Releases whatever the decode created, on every path.
struct Jpeg2000Session {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    // Each handle is tested because a decode can stop before the later ones exist. Destroying the
    // stream also frees the cursor attached to it.
    ~Jpeg2000Session() {
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
        if (image) opj_image_destroy(image);
    }
};

// The size test comes first so that the comparison can't read past the end of short data.
bool starts_with(Bytes data, std::initializer_list<std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

ValuesResult unpack_jpeg2000(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    // A constant field holds its value in R and no code stream samples.
    if (data.empty() || drs.bits_per_value == 0) return Values{};
    OPJ_CODEC_FORMAT format;
    // The shorter prefix equals the last four octets of the longer one, so data that begins at
    // that point is also taken as JP2.
    if (starts_with(data, {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}) ||
        starts_with(data, {0x0D, 0x0A, 0x87, 0x0A})) {
        format = OPJ_CODEC_JP2;
    } else if (starts_with(data, {0xFF, 0x4F, 0xFF, 0x51})) {
        format = OPJ_CODEC_J2K;
    } else {
        return fail(j2k_error("JPEG2000 format detection failed: Can't detect image format from bytes"));
    }

    Jpeg2000Session session;
    session.stream = opj_stream_create(1 << 20, OPJ_TRUE);
    if (!session.stream) return fail(j2k_error("Failed to create JPEG2000 stream"));
    // The cursor has no owner until it is attached to the stream below, so an early return placed
    // in between would leak it.
    auto* cursor = new unpack_jpeg2000::Cursor{data.data(), data.size(), 0};
    opj_stream_set_read_function(session.stream, unpack_jpeg2000::j2k_read);
    opj_stream_set_skip_function(session.stream, unpack_jpeg2000::j2k_skip);
    opj_stream_set_seek_function(session.stream, unpack_jpeg2000::j2k_seek);
    opj_stream_set_user_data(session.stream, cursor, unpack_jpeg2000::j2k_free);
    // OpenJPEG can't learn the total length from the callbacks, so it is told here.
    opj_stream_set_user_data_length(session.stream, data.size());

    session.codec = opj_create_decompress(format);
    if (!session.codec) return fail(j2k_error("Failed to create JPEG2000 decoder"));
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(session.codec, &parameters)) return fail(j2k_error("Failed to setup JPEG2000 decoder"));
    if (!opj_read_header(session.stream, session.codec, &session.image)) {
        return fail(j2k_error("Failed to read JPEG2000 header"));
    }
    // The component must exist before comps[0] is read for the size check.
    if (session.image == nullptr || session.image->numcomps == 0) {
        return fail(j2k_error("JPEG2000 image has no components"));
    }
    // The header's size is checked before the decoder allocates for it: a
    // field never has more values than grid points.
    const std::uint64_t area = std::uint64_t{session.image->comps[0].w} * session.image->comps[0].h;
    if (area > limit) {
        return fail(j2k_error(fmt::format("JPEG2000 image of {}x{} samples exceeds the {} grid points",
                                          session.image->comps[0].w, session.image->comps[0].h, limit)));
    }
    // Only the first component carries values.
    const OPJ_UINT32 first = 0;
    // Has to come after the header is read and before the decode.
    opj_set_decoded_components(session.codec, 1, &first, OPJ_FALSE);
    if (!opj_decode(session.codec, session.stream, session.image)) return fail(j2k_error("JPEG2000 decode failed"));
    opj_end_decompress(session.codec, session.stream);

    const opj_image_comp_t& comp = session.image->comps[0];
    if (comp.data == nullptr) return fail(j2k_error("JPEG2000 component has no data"));
    // The size is taken again after decoding, and the minimum keeps the count within the area
    // already checked against the limit.
    const std::size_t count = std::min<std::uint64_t>(std::uint64_t{comp.w} * comp.h, area);
    Values out(count);
    scale_into(comp.data, count, Scaling(drs), out.data());
    return out;
}

}  // namespace detail

}  // namespace tarnwell::grib2::unpack
