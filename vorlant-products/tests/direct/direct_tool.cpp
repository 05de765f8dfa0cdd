// The command-line face of the direct cut for the Python tests, which
// compare it with numpy.
//
//   vorlant_products_direct_tool cut NX NY WEST EAST SOUTH NORTH PAD IN_DIR OUT_DIR
//
// IN_DIR holds lat.f32, lon.f32 and values.f32 of a periodic geographic
// grid (drawn by inverse raster); OUT_DIR receives the cut's lat.f32,
// lon.f32, values.f32 and shape.txt ("nx ny").

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vorlant_products/direct/domain_cut.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<float> read_f32(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

void write_f32(const fs::path& p, const std::vector<float>& v) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                              static_cast<std::streamsize>(v.size() * 4));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorlant_products::direct;
    if (argc != 11 || std::string(argv[1]) != "cut") {
        std::fprintf(stderr, "usage: %s cut NX NY WEST EAST SOUTH NORTH PAD IN_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    vorlant_core::SelectedField2D f;
    f.grid.nx = std::stoul(argv[2]);
    f.grid.ny = std::stoul(argv[3]);
    const fs::path in = argv[9], out = argv[10];
    f.grid.lat = read_f32(in / "lat.f32");
    f.grid.lon = read_f32(in / "lon.f32");
    f.values = read_f32(in / "values.f32");
    f.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    FieldCropSettings settings;
    settings.pad_cells = std::stoul(argv[8]);
    settings.inverse_raster_pad_cells = settings.pad_cells;
    settings.geographic_pad_deg = 1e-6;  // the plain pad alone decides the margin
    const auto frame = crop_frame(std::stod(argv[4]), std::stod(argv[5]), std::stod(argv[6]), std::stod(argv[7]));
    auto cut = cut_direct_field(f, frame, settings, true, true);
    if (!cut) {
        std::fprintf(stderr, "%s\n", cut.error().message().c_str());
        return 1;
    }
    const vorlant_core::SelectedField2D& c = cut->has_value() ? **cut : f;
    fs::create_directories(out);
    write_f32(out / "lat.f32", c.grid.lat);
    write_f32(out / "lon.f32", c.grid.lon);
    write_f32(out / "values.f32", c.values);
    std::ofstream(out / "shape.txt") << c.grid.nx << " " << c.grid.ny << "\n";
    return 0;
}
