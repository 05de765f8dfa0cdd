#include "vorlant_products/plans/records.hpp"

#include "vorlant_base/compact.hpp"
#include "vorlant_io/cache/compact_projection.hpp"

namespace vorlant_products::gridded {

namespace {

using vorlant_base::compact::list_size;
using vorlant_base::compact::Reader;
using vorlant_base::compact::Writer;
using Values = std::vector<double>;
using OptionalValues = std::optional<Values>;

std::size_t optional_list_size(const OptionalValues& v) { return 1 + (v ? list_size<double>(v->size()) : 0); }

Writer writer_with_head_room(std::size_t head_room, std::size_t payload) {
    std::vector<std::uint8_t> start;
    start.reserve(head_room + payload);
    start.resize(head_room);
    return Writer(std::move(start));
}

// Reads one field after another, stopping at the first failure.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
    [[nodiscard]] bool ok() const noexcept { return ok_; }

    void list(Values& out) {
        if (!ok_) return;
        auto v = in_.list<double>();
        if (!v) ok_ = false;
        else out = *std::move(v);
    }
    void optional_list(OptionalValues& out) {
        if (!ok_) return;
        auto v = in_.optional_list<double>();
        if (!v) ok_ = false;
        else out = *std::move(v);
    }
    void u64(std::uint64_t& out) {
        if (!ok_) return;
        const auto v = in_.fixed<std::uint64_t>();
        if (!v) ok_ = false;
        else out = *v;
    }
    void boolean(bool& out) {
        if (!ok_) return;
        const auto v = in_.boolean();
        if (!v) ok_ = false;
        else out = *v;
    }
    void projection(std::optional<vorlant_core::NativeGridProjection>& out) {
        if (!ok_) return;
        const auto present = in_.boolean();
        if (!present) {
            ok_ = false;
            return;
        }
        out.reset();
        if (!*present) return;
        out = vorlant_io::cache::decode_native_projection(in_);
        if (!out) ok_ = false;
    }

    void identity(std::optional<vorlant_core::FieldIdentity>& out) {
        if (!ok_) return;
        auto read = vorlant_io::cache::decode_field_identity(in_);
        if (!read) {
            ok_ = false;
            return;
        }
        out = *read;
    }

private:
    Reader in_;
    bool ok_ = true;
};

}  // namespace

Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> SurfaceFields::core_grid() const {
    const auto shape_error = [&] {
        return vorlant_base::fail(vorlant_core::VorlantError(vorlant_core::VorlantError::InvalidGridShape{
            static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)}));
    };
    if (nx == 0 || ny == 0 || nx > SIZE_MAX / ny) return shape_error();
    const std::size_t points = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (lat.size() != points || lon.size() != points) return shape_error();
    return vorlant_core::LatLonGrid::make(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny),
                                          std::vector<float>(lat.begin(), lat.end()),
                                          std::vector<float>(lon.begin(), lon.end()));
}

std::vector<std::uint8_t> encode_payload(const SurfaceFields& r, std::size_t head_room) {
    std::size_t size = 0;
    for (const Values* v : {&r.lat, &r.lon, &r.psfc_pa, &r.orography_m, &r.t2_k, &r.q2_kgkg, &r.u10_ms, &r.v10_ms}) {
        size += list_size<double>(v->size());
    }
    size += 16 + 1 + (r.native_projection ? vorlant_io::cache::native_projection_size(*r.native_projection) : 0) + 1;
    size += 64;  // the identity
    for (const OptionalValues* v : {&r.native_sbcape_jkg, &r.native_mlcape_jkg, &r.native_mucape_jkg, &r.native_pblh_m}) {
        size += optional_list_size(*v);
    }
    Writer w = writer_with_head_room(head_room, size);
    w.list(r.lat);
    w.list(r.lon);
    w.fixed(r.nx);
    w.fixed(r.ny);
    w.boolean(r.native_projection.has_value());
    if (r.native_projection) vorlant_io::cache::encode_native_projection(w, *r.native_projection);
    vorlant_io::cache::encode_field_identity(w, r.identity);
    w.list(r.psfc_pa);
    w.list(r.orography_m);
    w.boolean(r.orography_missing);
    w.list(r.t2_k);
    w.list(r.q2_kgkg);
    w.list(r.u10_ms);
    w.list(r.v10_ms);
    w.optional_list(r.native_sbcape_jkg);
    w.optional_list(r.native_mlcape_jkg);
    w.optional_list(r.native_mucape_jkg);
    w.optional_list(r.native_pblh_m);
    return std::move(w).take();
}

std::vector<std::uint8_t> encode_payload(const PressureFields& r, std::size_t head_room) {
    const Values* required[] = {&r.levels_hpa, &r.temperature_c_3d, &r.qvapor_kgkg_3d, &r.u_ms_3d, &r.v_ms_3d,
                                &r.gh_m_3d};
    const OptionalValues* optional[] = {&r.pressure_3d_pa,       &r.omega_pa_s_3d,   &r.absolute_vorticity_s_3d,
                                        &r.cloud_liquid_kgkg_3d, &r.cloud_ice_kgkg_3d, &r.rain_kgkg_3d,
                                        &r.snow_kgkg_3d,         &r.graupel_kgkg_3d};
    std::size_t size = 0;
    for (const Values* v : required) size += list_size<double>(v->size());
    for (const OptionalValues* v : optional) size += optional_list_size(*v);
    size += 1;  // the winds' frame
    Writer w = writer_with_head_room(head_room, size);
    w.list(r.levels_hpa);
    w.optional_list(r.pressure_3d_pa);
    w.list(r.temperature_c_3d);
    w.list(r.qvapor_kgkg_3d);
    w.list(r.u_ms_3d);
    w.list(r.v_ms_3d);
    w.list(r.gh_m_3d);
    w.optional_list(r.omega_pa_s_3d);
    w.optional_list(r.absolute_vorticity_s_3d);
    w.optional_list(r.cloud_liquid_kgkg_3d);
    w.optional_list(r.cloud_ice_kgkg_3d);
    w.optional_list(r.rain_kgkg_3d);
    w.optional_list(r.snow_kgkg_3d);
    w.optional_list(r.graupel_kgkg_3d);
    w.boolean(r.uv_relative_to_grid);
    return std::move(w).take();
}

bool decode_payload(std::span<const std::uint8_t> bytes, SurfaceFields& r) {
    FieldReader in(bytes);
    in.list(r.lat);
    in.list(r.lon);
    in.u64(r.nx);
    in.u64(r.ny);
    in.projection(r.native_projection);
    in.identity(r.identity);
    in.list(r.psfc_pa);
    in.list(r.orography_m);
    in.boolean(r.orography_missing);
    in.list(r.t2_k);
    in.list(r.q2_kgkg);
    in.list(r.u10_ms);
    in.list(r.v10_ms);
    in.optional_list(r.native_sbcape_jkg);
    in.optional_list(r.native_mlcape_jkg);
    in.optional_list(r.native_mucape_jkg);
    in.optional_list(r.native_pblh_m);
    return in.ok();
}

bool decode_payload(std::span<const std::uint8_t> bytes, PressureFields& r) {
    FieldReader in(bytes);
    in.list(r.levels_hpa);
    in.optional_list(r.pressure_3d_pa);
    in.list(r.temperature_c_3d);
    in.list(r.qvapor_kgkg_3d);
    in.list(r.u_ms_3d);
    in.list(r.v_ms_3d);
    in.list(r.gh_m_3d);
    in.optional_list(r.omega_pa_s_3d);
    in.optional_list(r.absolute_vorticity_s_3d);
    in.optional_list(r.cloud_liquid_kgkg_3d);
    in.optional_list(r.cloud_ice_kgkg_3d);
    in.optional_list(r.rain_kgkg_3d);
    in.optional_list(r.snow_kgkg_3d);
    in.optional_list(r.graupel_kgkg_3d);
    in.boolean(r.uv_relative_to_grid);
    return in.ok();
}

}  // namespace vorlant_products::gridded
