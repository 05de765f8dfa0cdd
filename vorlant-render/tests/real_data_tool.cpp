// Real model fields through the contour engine and the overlay drawing, for
// the comparisons in test_real_data.py and for the review images. Fields come
// from GRIB2 files through the field extraction; projected grids use the
// renderer's Lambert conformal projection (38.5°, 38.5°, 262.5°E).
//
//   real_data_tool grid GRIB FIELD OUT [WEST EAST SOUTH NORTH]
//       writes nx, ny (u64) and x, y, z, lat, lon (f64 arrays) of the field,
//       cropped to the box when given, projected
//   real_data_tool bands GRID LEVEL...
//       filled bands (extend Both): the largest relative difference between a
//       cell's area and its polygons' areas, then "bin K AREA" per bin
//   real_data_tool lines GRID LEVEL...     "level L LENGTH" per level
//   real_data_tool strokes GRID FW FH LEVEL...
//       the strokes of the map's own contour lines of the grid's values in
//       plain grid space on an FW x FH frame: "level L" then "x0 y0 x1 y1"
//   real_data_tool walks GRIB              bucketed and full contour walks
//   real_data_tool extrema GRIB FW FH [WEST EAST SOUTH NORTH]
//       selected highs and lows of MSLP (hPa), of the box when given
//   real_data_tool extrema GRIB FW FH round SHIFT
//       the same of the whole globe, its columns turned SHIFT places west
//       (column SHIFT first) and its rows going round the globe
//   real_data_tool rotated GRIB            fill paths of a rotated grid
//   real_data_tool gallery GRIB OUTDIR     the review images
//
// FIELD is "mslp" or "t2m".

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recording_painter.hpp"
#include "vorlant_contour/engine.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_render/contour_fill.hpp"
#include "vorlant_render/contour_lines.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/wind.hpp"

namespace {

using namespace vorlant_render;
using render::MapFrame;
using render::PixelPositions;
namespace vc = vorlant_contour;

// The three arrays run in parallel with nx * ny entries, row by row: point (i, j) is at j * nx +
// i. Latitude and longitude are held per point, so a rotated grid fits too. The type doesn't
// record its row order: after south_first the first row is the southernmost, so a caller has to
// know which form it holds.
struct Field {
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::vector<double> lat, lon, z;  // rows as extracted: first row northernmost
};

// Ends the process with status 1. Being noreturn, it can stand where a function would otherwise
// have to return a value.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "real_data_tool: %s\n", what.c_str());
    std::exit(1);
}

// Reads the whole file into memory, picks one field out of it and widens its 32-bit values to
// double. Values keep the units they were extracted in; mslp_overlay does the conversion to hPa.
Field extract(const char* path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(std::string("cannot read ") + path);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    using vorlant_core::CanonicalField;
    using vorlant_core::VerticalSelector;
    // Pressure is the default selector, so the name is checked in the chain below: "t2m" replaces
    // the selector, "mslp" leaves it, and other names end the run.
    vorlant_core::FieldSelector sel{CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}};
    if (name == "t2m") sel = {CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
    else if (name != "mslp") die("unknown field " + name);
    // Held in a named variable because the span passed below points at it and it has to outlive
    // the call.
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(sel);
    auto got = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, bytes, std::nullopt,
                                                         std::span(&want, 1), vorlant_io::ReadAt{});
    // A load that failed and a load that found nothing end with the same message; past this line
    // front() has an element to return.
    if (!got || got->fields.empty()) die("field not found");
    const auto& f = got->fields.front();
    Field out;
    out.nx = f.nx();
    out.ny = f.ny();
    out.lat.assign(f.grid->lat.begin(), f.grid->lat.end());
    out.lon.assign(f.grid->lon.begin(), f.grid->lon.end());
    out.z.assign(f.values.begin(), f.values.end());
    return out;
}

// Picks whole columns by the longitudes of the first row and whole rows by the latitudes of the
// first column, so it suits grids whose longitude depends on the column alone and latitude on the
// row alone. The bounds are inclusive. Longitudes are compared as stored, without wrapping: a
// column at 220 does not match a box that starts at -140. Row order is kept.
Field crop(const Field& f, double west, double east, double south, double north) {
    std::vector<std::size_t> cols, rows;
    for (std::size_t i = 0; i < f.nx; ++i)
        if (f.lon[i] >= west && f.lon[i] <= east) cols.push_back(i);
    for (std::size_t j = 0; j < f.ny; ++j)
        if (f.lat[j * f.nx] >= south && f.lat[j * f.nx] <= north) rows.push_back(j);
    Field out;
    out.nx = cols.size();
    out.ny = rows.size();
    for (std::size_t j : rows) {
        for (std::size_t i : cols) {
            out.lat.push_back(f.lat[j * f.nx + i]);
            out.lon.push_back(f.lon[j * f.nx + i]);
            out.z.push_back(f.z[j * f.nx + i]);
        }
    }
    return out;
}

// Rows reversed: the first row southernmost, as plain grid maps draw them.
Field south_first(const Field& f) {
    // The copy supplies the sizes and the storage; reading from f while writing to out keeps a row
    // from being overwritten before it is used.
    Field out = f;
    for (std::size_t j = 0; j < f.ny; ++j) {
        for (std::size_t i = 0; i < f.nx; ++i) {
            const std::size_t a = j * f.nx + i;
            // With ny = 3, row 0 takes row 2, row 1 takes itself and row 2 takes row 0.
            const std::size_t b = (f.ny - 1 - j) * f.nx + i;
            out.lat[a] = f.lat[b];
            out.lon[a] = f.lon[b];
            out.z[a] = f.z[b];
        }
    }
    return out;
}

// Built on the first call and kept for the life of the program, so the reference stays valid.
// project and the inverse grid in cmd_rotated share it, which keeps the forward and inverse
// mappings on the same projection.
const projection::ProjectionProjector& lambert() {
    static const projection::ProjectionProjector p = projection::LambertConformal::make(38.5, 38.5, 262.5, 38.5);
    return p;
}

struct Projected {
    std::vector<double> x, y;
    // Order is xmin, xmax, ymin, ymax. It starts inside out, so the first finite point sets all
    // four; a field without points leaves the infinities in place.
    std::array<double, 4> extent{INFINITY, -INFINITY, INFINITY, -INFINITY};
};

Projected project(const Field& f) {
    Projected p;
    for (std::size_t k = 0; k < f.lat.size(); ++k) {
        const auto [x, y] = lambert().project(f.lat[k], f.lon[k]);
        p.x.push_back(x);
        p.y.push_back(y);
        // The running bound is the first argument of min and max on purpose: a NaN coordinate
        // compares false and leaves the bound alone, whereas with the arguments swapped it would
        // replace it.
        p.extent = {std::min(p.extent[0], x), std::max(p.extent[1], x), std::min(p.extent[2], y),
                    std::max(p.extent[3], y)};
    }
    return p;
}

// Stretches the extent over the frame, with y turned over because image rows count downwards.
// Positions are relative to the frame's corner, as frame.x and frame.y are not added. In a 500 x
// 390 frame xmin lands on 0 and xmax on 499, ymax on 0 and ymin on 389. The extent needs a width
// and height above zero, since both are divisors.
PixelPositions pixel_positions(const Projected& p, const MapFrame& frame) {
    const auto [xmin, xmax, ymin, ymax] = p.extent;
    PixelPositions out;
    for (std::size_t k = 0; k < p.x.size(); ++k) {
        out.push_back(overlay::Point{(p.x[k] - xmin) / (xmax - xmin) * (frame.w - 1.0),
                                     (1.0 - (p.y[k] - ymin) / (ymax - ymin)) * (frame.h - 1.0)});
    }
    return out;
}

// The layout is a contract with read_grid and cmd_strokes: 16 bytes of sizes, then x, y, z, lat
// and lon, each of nx * ny doubles in the machine's own byte order. Moving z or the arrays before
// it breaks both readers.
void write_grid(const Field& f, const Projected& p, const char* out) {
    std::ofstream o(out, std::ios::binary);
    const std::uint64_t dims[2] = {f.nx, f.ny};
    o.write(reinterpret_cast<const char*>(dims), sizeof dims);
    for (const auto* v : {&p.x, &p.y, &f.z, &f.lat, &f.lon}) {
        o.write(reinterpret_cast<const char*>(v->data()), std::streamsize(v->size() * sizeof(double)));
    }
    // A stream's error state sticks, so this one check covers a failed open as well as a failed
    // write above.
    if (!o) die("cannot write grid");
}

vc::field::ScalarField2D read_grid(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t dims[2];
    in.read(reinterpret_cast<char*>(dims), sizeof dims);
    const std::size_t n = dims[0] * dims[1];
    std::vector<double> x(n), y(n), z(n);
    // Stops after the first three arrays; the latitudes and longitudes that follow in the file are
    // not needed for contouring in projected coordinates.
    for (auto* v : {&x, &y, &z}) in.read(reinterpret_cast<char*>(v->data()), std::streamsize(n * sizeof(double)));
    if (!in) die("cannot read grid");
    std::vector<vc::geometry::Point2> pts(n);
    for (std::size_t k = 0; k < n; ++k) pts[k] = {x[k], y[k]};
    auto g = vc::grid::ProjectedGrid::make(dims[0], dims[1], std::move(pts));
    if (!g) die(g.error().message());
    auto f = vc::field::ScalarField2D::make(std::move(*g), std::move(z));
    if (!f) die(f.error().message());
    // Moves the field out of its result wrapper, which saves copying the points and values.
    return std::move(*f);
}

// Takes the arguments from index first to the end; when there are none the list is empty. strtod
// gives 0 for text that is not a number.
std::vector<double> levels_from(int argc, char** argv, int first) {
    std::vector<double> out;
    for (int i = first; i < argc; ++i) out.push_back(std::strtod(argv[i], nullptr));
    return out;
}

// Sums the polygon areas per cell and compares them with the area of the cell itself, which shows
// gaps and overlaps between bands. The test needs ExtendMode::Both: without the open bins at the
// two ends, the parts of a cell below the lowest or above the highest level would belong to no
// band and would count as gaps.
int cmd_bands(const char* grid, std::vector<double> levels) {
    const auto field = read_grid(grid);
    auto bins = vc::levels::LevelBins::with_extend(std::move(levels), vc::levels::ExtendMode::Both);
    if (!bins) die(bins.error().message());
    const auto topo = vc::engine::ContourEngine{}.extract_filled_bands(field, *bins);
    const std::size_t nx = field.grid().nx();
    // Cells lie between points, so there is one fewer each way and the row stride is nx - 1. On a
    // grid of 4 x 3 points there are 6 cells, and cell (2, 1) is at 1 * 3 + 2 = 5.
    std::vector<double> per_cell((nx - 1) * (field.grid().ny() - 1), 0.0);
    std::vector<double> per_bin(topo.bins.size(), 0.0);
    for (const auto& p : topo.polygons) {
        const double a = vc::geometry::ring_area(p.polygon.exterior);
        per_cell[p.row * (nx - 1) + p.column] += a;
        per_bin[p.bin] += a;
    }
    double worst = 0;
    std::size_t cells = 0;
    for (std::size_t j = 0; j + 1 < field.grid().ny(); ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const auto v = *field.cell_values(i, j);
            // A cell with a missing corner value has no full set of bands to compare, so it is
            // left out of the worst difference and of the cell count.
            if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) continue;
            const auto c = *field.grid().cell_corners(i, j);
            const double area = vc::geometry::ring_area(c);
            worst = std::max(worst, std::abs(per_cell[j * (nx - 1) + i] - area) / area);
            ++cells;
        }
    }
    // Seventeen significant digits are enough to read back the same double, so the comparison
    // loses nothing to printing.
    std::printf("cells %zu worst %.17g polygons %zu\n", cells, worst, topo.polygons.size());
    for (std::size_t b = 0; b < per_bin.size(); ++b) std::printf("bin %zu %.17g\n", b, per_bin[b]);
    return 0;
}

// Measures a level by the summed length of its segments in projected units, which does not depend
// on their order or direction. The last number printed is the count of segments.
int cmd_lines(const char* grid, const std::vector<double>& levels) {
    const auto field = read_grid(grid);
    const auto layers = vc::engine::ContourEngine{}.extract_isolines(field, levels);
    for (const auto& layer : layers) {
        double len = 0;
        for (const auto& s : layer.segments) len += std::hypot(s.end.x - s.start.x, s.end.y - s.start.y);
        std::printf("level %.17g %.17g %zu\n", layer.level, len, layer.segments.size());
    }
    return 0;
}

// Reads the sizes and values straight from the grid file and passes no pixel positions, so the
// projected coordinates in the file play no part in where the strokes fall.
int cmd_strokes(const char* grid, std::uint32_t fw, std::uint32_t fh, const std::vector<double>& levels) {
    std::ifstream in(grid, std::ios::binary);
    std::uint64_t dims[2];
    in.read(reinterpret_cast<char*>(dims), sizeof dims);
    const std::size_t n = dims[0] * dims[1];
    std::vector<double> z(n);
    // Skips the sizes and the x and y arrays to reach z. For 10 x 5 points that is 16 + 2 * 50 * 8
    // = 816 bytes.
    in.seekg(std::streamoff(sizeof dims + 2 * n * sizeof(double)));
    in.read(reinterpret_cast<char*>(z.data()), std::streamsize(n * sizeof(double)));
    if (!in) die("cannot read grid");
    for (const double level : levels) {
        // Overlay, painter and placer are made anew for each level, so p.strokes holds the lines
        // of this level alone.
        overlay::ContourOverlay o;
        o.nx = dims[0];
        o.ny = dims[1];
        o.values = z;
        o.levels = {level};
        o.width = 1;
        recording::RecordingPainter p;
        render::ContourLabelPlacer placer;
        // The frame starts at 0, 0, so the recorded coordinates need no offset taken off.
        render::draw_contour_overlays(p, {0, 0, fw, fh}, {&o, 1}, nullptr, nullptr, placer);
        std::printf("level %.17g\n", level);
        for (const auto& s : p.strokes) std::printf("%.17g %.17g %.17g %.17g\n", s.x0, s.y0, s.x1, s.y1);
    }
    return 0;
}

// Builds the pressure layer shared by the walks, the extrema and the gallery, so they differ in
// field and level range but not in style.
overlay::ContourOverlay mslp_overlay(const Field& f, double first, double step, int count) {
    overlay::ContourOverlay o;
    o.nx = f.nx;
    o.ny = f.ny;
    // Pascals to hectopascals: 101325 becomes 1013.25.
    for (double v : f.z) o.values.push_back(v / 100.0);
    // Multiplying from first avoids the rounding that repeated addition could build up. With 950,
    // 4 and 30 the levels run from 950 to 1066.
    for (int k = 0; k < count; ++k) o.levels.push_back(first + step * k);
    o.color = color::Rgba{20, 30, 40, 255}.to_u32();
    o.width = 1;
    o.labels = true;
    o.show_extrema = true;
    // With levels 4 hPa apart, every second one is 8 hPa apart, as the gallery caption says.
    o.major_every = 2;
    return o;
}

// Draws the same layer with the bucketed and the full walk and compares the two images pixel by
// pixel, once for the globe in plain grid space and once for a box on the Lambert map. Both cases
// agreeing prints "identical 2".
int cmd_walks(const char* grib) {
    const Field global = south_first(extract(grib, "mslp"));
    // Rows stay north first here, because the projected positions carry the orientation; the
    // global field is drawn without positions and so has to be turned over.
    const Field na = crop(extract(grib, "mslp"), -140, -55, 15, 65);
    const MapFrame frame{18, 64, 1064, 750};
    int same = 0;
    std::size_t labels = 0;
    for (int variant = 0; variant < 2; ++variant) {
        const Field& f = variant == 0 ? global : na;
        const auto o = mslp_overlay(f, 950, 4, 30);
        PixelPositions pos;
        if (variant == 1) pos = pixel_positions(project(f), frame);
        RgbaImage a(1100, 850, {255, 255, 255, 255});
        RgbaImage b = a;
        render::CanvasPainter pa(a);
        render::CanvasPainter pb(b);
        render::ContourLabelPlacer la, lb;
        const PixelPositions* p = variant == 1 ? &pos : nullptr;
        render::draw_contour_overlays(pa, frame, {&o, 1}, p, nullptr, la, render::ContourWalk::Bucketed);
        render::draw_contour_overlays(pb, frame, {&o, 1}, p, nullptr, lb, render::ContourWalk::Full);
        // Drawing leaves the labels pending in the placer. They are painted before the images are
        // compared, so a label that the two walks place differently shows as a difference.
        render::paint_contour_labels(pa, la);
        render::paint_contour_labels(pb, lb);
        // The second condition keeps two blank images from counting as a match.
        same += a == b && a != RgbaImage(1100, 850, {255, 255, 255, 255});
        labels += la.pending.size();
    }
    std::printf("identical %d labels %zu\n", same, labels);
    return 0;
}

// The columns turned `shift` places west: column `shift` comes first.
Field turned_west(const Field& f, std::size_t shift) {
    Field out = f;
    for (std::size_t j = 0; j < f.ny; ++j) {
        for (std::size_t i = 0; i < f.nx; ++i) {
            // With nx = 8 and shift = 3, column 0 takes column 3 and column 5 wraps round to
            // column 0.
            const std::size_t a = j * f.nx + i, b = j * f.nx + (i + shift) % f.nx;
            out.lat[a] = f.lat[b];
            out.lon[a] = f.lon[b];
            out.z[a] = f.z[b];
        }
    }
    return out;
}

// Prints the selected highs, then the selected lows, then the numbers of candidates they were
// chosen from. The round form passes an empty box, so cropping and turning are not combined.
int cmd_extrema(const char* grib, std::uint32_t fw, std::uint32_t fh, const std::vector<double>& box,
                std::optional<std::size_t> round_shift) {
    Field f = extract(grib, "mslp");
    if (box.size() == 4) f = crop(f, box[0], box[1], box[2], box[3]);
    // The max keeps the remainder from dividing by zero on an empty field. Reducing the shift
    // first also keeps i + shift in turned_west small, however large the argument.
    if (round_shift) f = turned_west(f, *round_shift % std::max<std::size_t>(f.nx, 1));
    // No positions are passed to the search below, so the field is in plain grid space and needs
    // its southernmost row first.
    f = south_first(f);
    auto o = mslp_overlay(f, 950, 4, 30);
    // Says that the last column is next to the first. That holds for the whole globe but not for a
    // cropped box, whose side edges are real.
    o.closes_rows = round_shift.has_value();
    const MapFrame frame{18, 64, fw, fh};
    const auto c = render::find_extrema_candidates(o, frame, nullptr, nullptr);
    for (const auto& e : render::select_extrema_labels(c.maxima, true, fw, fh)) {
        std::printf("H %d %d %.17g %.17g\n", e.x, e.y, e.raw, e.smoothed);
    }
    for (const auto& e : render::select_extrema_labels(c.minima, false, fw, fh)) {
        std::printf("L %d %d %.17g %.17g\n", e.x, e.y, e.raw, e.smoothed);
    }
    std::printf("candidates %zu %zu\n", c.maxima.size(), c.minima.size());
    return 0;
}

// The 2 m temperature of a rotated grid on a Lambert map: the fill as the
// plan chooses it, the projected triangles, and the inverse raster forced
// onto the grid as if it were a regular lattice.
int cmd_rotated(const char* grib) {
    const Field f = extract(grib, "t2m");
    const Projected p = project(f);
    const MapFrame frame{0, 0, 400, 300};
    const PixelPositions pos = pixel_positions(p, frame);
    render::RenderOpts plan;
    // Two levels and one colour make a single band, so the images compare where the fills paint
    // and not how they shade.
    plan.colormap.levels = {250, 320};
    plan.colormap.colors = {{200, 60, 40, 255}};
    plan.projected_extent = p.extent;
    // Offers the inverse raster to the plan, so fill_base_field has a real choice to make.
    // "identical 1" in the output means that it drew the same image as the projected triangles.
    plan.inverse_grid = overlay::InverseProjectedGrid{std::nullopt, lambert(), f.lat, f.lon};
    RgbaImage chosen(frame.w, frame.h);
    RgbaImage triangles(frame.w, frame.h);
    RgbaImage forced(frame.w, frame.h);
    render::fill_base_field(chosen, f.z, f.ny, f.nx, plan, &pos);
    render::fill_projected_triangles(triangles, f.z, f.ny, f.nx, plan.colormap, pos);
    // Calls the raster directly, past the plan's choice, to show what it paints on this grid.
    render::fill_inverse_raster(forced, f.z, f.ny, f.nx, *plan.inverse_grid, p.extent, plan.colormap, false);
    std::size_t painted = 0, overlap = 0, forced_painted = 0;
    for (std::uint32_t y = 0; y < frame.h; ++y) {
        for (std::uint32_t x = 0; x < frame.w; ++x) {
            const bool a = triangles.pixel(x, y).a != 0;
            const bool b = forced.pixel(x, y).a != 0;
            // The flags add as 0 or 1. An overlap smaller than both painted counts means that each
            // fill covers pixels the other leaves out.
            painted += a;
            forced_painted += b;
            overlap += a && b;
        }
    }
    std::printf("lattice %d identical %d painted %zu forced %zu overlap %zu\n",
                int(render::is_regular_latlon_lattice(f.lat, f.lon, f.ny, f.nx)), int(chosen == triangles), painted,
                forced_painted, overlap);
    // Where the corners of the grid land, in frame pixels.
    for (std::size_t k : {std::size_t{0}, f.nx - 1, (f.ny - 1) * f.nx, f.nx * f.ny - 1}) {
        // The indices are the two ends of the first row, then the two ends of the last: 0, 2, 3
        // and 5 for a 3 x 2 grid.
        std::printf("corner %.17g %.17g %.17g %.17g\n", f.lat[k], f.lon[k], pos[k]->first, pos[k]->second);
    }
    std::printf("extent %.17g %.17g %.17g %.17g\n", p.extent[0], p.extent[1], p.extent[2], p.extent[3]);
    return 0;
}

void write_png(const RgbaImage& img, const std::string& path) {
    const auto png = render::encode_rgba_png_profile_with_options(img, PngEncodeOptions::Default);
    // Opening replaces an existing image but does not create directories, so the output directory
    // has to exist beforehand.
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(png.bytes.data()), std::streamsize(png.bytes.size()));
    if (!o) die("cannot write " + path);
}

void caption(RgbaImage& img, const std::string& text, std::int32_t x, std::int32_t y) {
    text::draw_text_inner(img, text, x, y, color::Rgba{30, 30, 30, 255}.to_u32(), 2, true, 1.0f);
}

void gallery_barbs(const std::string& dir) {
    // 2.4 and 2.5 sit on the two sides of half of 5, and 47.4 just below 47.5, to show how speeds
    // between multiples of 5 are rounded.
    const double speeds[] = {0, 2.4, 2.5, 10, 47.4, 65};
    const char* dirs[] = {"from N", "from E", "from S", "from W"};
    RgbaImage img(6 * 110 + 90, 4 * 100 + 50, {255, 255, 255, 255});
    render::CanvasPainter p(img);
    for (int c = 0; c < 6; ++c) {
        char t[32];
        std::snprintf(t, sizeof t, "%g", speeds[c]);
        caption(img, t, 110 + c * 110, 12);
    }
    for (int r = 0; r < 4; ++r) {
        caption(img, dirs[r], 8, 80 + r * 100);
        for (int c = 0; c < 6; ++c) {
            const double s = speeds[c];
            // Wind from the north blows south: v < 0.
            const double u[] = {0, -s, 0, s};
            // Index r matches dirs: for "from E" at speed 10, u is -10 and v is 0, a wind blowing
            // west.
            const double v[] = {-s, 0, s, 0};
            render::draw_wind_barb(p, color::Rgba{20, 20, 60, 255}.to_u32(), 2, 34, 130 + c * 110, 90 + r * 100,
                                   u[r], v[r]);
        }
    }
    write_png(img, dir + "/barb_card.png");
}

// Draws streamlines of a computed vortex, so the expected picture, a spiral closing in on the
// centre, is known without a data file.
void gallery_vortex(const std::string& dir) {
    overlay::StreamlineOverlay o;
    o.nx = 41;
    o.ny = 41;
    // Components in 32-bit floats, as a request holds them.
    std::vector<float> u, v;
    for (std::size_t j = 0; j < o.ny; ++j) {
        for (std::size_t i = 0; i < o.nx; ++i) {
            const double x = double(i) - 20;
            const double y = double(j) - 20;
            // The small term keeps the centre point, where x and y are both 0, from dividing zero
            // by zero.
            const double r = std::hypot(x, y) + 1e-9;
            // The swirl peaks at r = 10 with 100 / 2 = 50 and has dropped to 200 / 5 = 40 at r =
            // 20.
            const double swirl = 10 * r / (1 + 0.01 * r * r);  // solid body inside, falling off outside, with inflow
            // (-y, x) / r is the anticlockwise direction, and the -1.5 terms point to the centre.
            // At x = 10, y = 0 the wind is about (-15, 50).
            u.push_back(static_cast<float>(-swirl * y / r - 1.5 * x));
            v.push_back(static_cast<float>(swirl * x / r - 1.5 * y));
        }
    }
    o.u = u;
    o.v = v;
    o.stride_x = 7;
    o.stride_y = 7;
    o.max_steps = 80;
    o.step = 0.3;
    o.min_speed = 0.5;
    o.color = color::Rgba{30, 80, 160, 255}.to_u32();
    o.width = 1;
    RgbaImage img(520, 520, {255, 255, 255, 255});
    render::CanvasPainter p(img);
    render::draw_streamlines(p, {10, 10, 500, 500}, {&o, 1}, nullptr, nullptr);
    write_png(img, dir + "/streamline_vortex.png");
}

void gallery_mslp(const char* grib, const std::string& dir) {
    const Field f = south_first(extract(grib, "mslp"));
    // Starts lower than the other commands and runs from 940 to 1068, to take in deeper lows.
    const auto o = mslp_overlay(f, 940, 4, 33);
    RgbaImage img(1100, 850, {255, 255, 255, 255});
    const MapFrame frame{18, 64, 1064, 750};
    render::CanvasPainter p(img);
    render::draw_contours_and_extrema(p, frame, 4, {&o, 1}, nullptr, nullptr);
    caption(img, "GFS sea-level pressure (hPa), 4 hPa, major every 8; H and L from the smoothed field", 18, 24);
    write_png(img, dir + "/gfs_mslp_contours.png");
}

// Shows one field with one scale in two equal frames, so that a difference between the panels
// comes from the fill method.
void gallery_fills(const char* grib, const std::string& dir) {
    const Field f = crop(extract(grib, "t2m"), -140, -55, 15, 65);
    const Projected pr = project(f);
    request::DiscreteColorScale scale;
    // Thirteen levels from 250 to 310 K bound twelve bands, hence the twelve colours below.
    for (int k = 0; k <= 12; ++k) scale.levels.push_back(250 + 5 * k);
    const color::Rgba stops[] = {{40, 60, 170, 255}, {90, 180, 220, 255}, {240, 240, 200, 255}, {230, 120, 50, 255},
                                 {150, 20, 30, 255}};
    scale.colors = color::lerp_rgba(stops, 12);
    scale.extend = request::ExtendMode::Both;
    colormap::LeveledColormapOptions opts;
    const auto map = colormap::LeveledColormap::from_palette_with_options(scale.colors, scale.levels, scale.extend,
                                                                          std::nullopt, opts);
    RgbaImage img(1040, 440, {255, 255, 255, 255});
    const MapFrame left{10, 40, 500, 390};
    const MapFrame right{530, 40, 500, 390};
    // Left: the projected-triangle raster fill.
    RgbaImage raster(left.w, left.h);
    const PixelPositions pos = pixel_positions(pr, left);
    render::fill_projected_triangles(raster, f.z, f.ny, f.nx, map, pos);
    render::composite_field_raster(img, left, raster, nullptr);
    // Right: the same field as projected contour polygons with isolines.
    auto grid = request::LatLonGrid::make(f.nx, f.ny, {f.lat.begin(), f.lat.end()}, {f.lon.begin(), f.lon.end()});
    auto field = request::Field2D::make("t2m", "K", std::move(*grid), {f.z.begin(), f.z.end()});
    // Uses the extent that the left panel was scaled with, so both maps line up.
    request::ProjectedDomain domain{pr.x, pr.y, pr.extent};
    const std::vector<double> iso{273.15};
    auto geo = contour_fill::build_projected_contour_geometry_profile(*field, domain, scale, iso, {0, 0, 0, 255}, 1);
    if (!geo) die(geo.error().message());
    const auto pres = presentation::RenderPresentation::for_mode_with_style(
        presentation::ProductVisualMode::FilledMeteorology, presentation::StaticPlotStyle::Default);
    // The clip rectangle ends on the frame's last pixel, 1029 across and 429 down, hence the - 1.
    render::draw_projected_polygons(img, right, pr.extent, geo->first.fills, pres,
                                    render::ClipRect{std::int32_t(right.x), std::int32_t(right.y),
                                                     std::int32_t(right.x + right.w - 1),
                                                     std::int32_t(right.y + right.h - 1)});
    render::CanvasPainter p(img);
    for (const auto& line : geo->first.isolines) {
        // The same mapping as in pixel_positions, but with the frame's corner added, since the
        // painter draws on the whole image and not on a raster of the frame.
        const auto px = [&](const overlay::Point& q) {
            return overlay::Point{(q.first - pr.extent[0]) / (pr.extent[1] - pr.extent[0]) * (right.w - 1.0) + right.x,
                                  (1 - (q.second - pr.extent[2]) / (pr.extent[3] - pr.extent[2])) * (right.h - 1.0) +
                                      right.y};
        };
        const auto a = px(line.points[0]);
        const auto b = px(line.points[1]);
        p.line(line.color, line.width, a.first, a.second, b.first, b.second);
    }
    caption(img, "GFS 2 m temperature: triangle raster fill", 10, 12);
    caption(img, "band polygons (5 K) and the 0 C isoline", 530, 12);
    write_png(img, dir + "/fill_vs_polygons.png");
}

}  // namespace

int main(int argc, char** argv) {
    // From here on argv[2] exists, which the commands below rely on.
    if (argc < 3) die("usage: see the file's opening comment");
    const std::string cmd = argv[1];
    if (cmd == "grid" && (argc == 5 || argc == 9)) {
        Field f = extract(argv[2], argv[3]);
        if (argc == 9) {
            f = crop(f, std::strtod(argv[5], nullptr), std::strtod(argv[6], nullptr), std::strtod(argv[7], nullptr),
                     std::strtod(argv[8], nullptr));
        }
        // Projected after the crop, so the extent is that of the box and not of the whole field.
        write_grid(f, project(f), argv[4]);
        std::printf("%zu %zu\n", f.nx, f.ny);
        return 0;
    }
    if (cmd == "bands") return cmd_bands(argv[2], levels_from(argc, argv, 3));
    if (cmd == "lines") return cmd_lines(argv[2], levels_from(argc, argv, 3));
    if (cmd == "strokes" && argc >= 5) {
        return cmd_strokes(argv[2], std::uint32_t(std::atoi(argv[3])), std::uint32_t(std::atoi(argv[4])),
                           levels_from(argc, argv, 5));
    }
    if (cmd == "walks") return cmd_walks(argv[2]);
    // The argument count tells the two forms apart: 7 with a shift, 5 or 9 without. A box is
    // therefore either absent or complete.
    if (cmd == "extrema" && argc == 7 && std::string(argv[5]) == "round") {
        return cmd_extrema(argv[2], std::uint32_t(std::atoi(argv[3])), std::uint32_t(std::atoi(argv[4])), {},
                           std::size_t(std::strtoull(argv[6], nullptr, 10)));
    }
    if (cmd == "extrema" && (argc == 5 || argc == 9)) {
        std::vector<double> box;
        for (int i = 5; i < argc; ++i) box.push_back(std::atof(argv[i]));
        return cmd_extrema(argv[2], std::uint32_t(std::atoi(argv[3])), std::uint32_t(std::atoi(argv[4])), box,
                           std::nullopt);
    }
    if (cmd == "rotated") return cmd_rotated(argv[2]);
    // The barb card and the vortex are computed and take the output directory alone; the other two
    // images read the GRIB file.
    if (cmd == "gallery" && argc == 4) {
        gallery_barbs(argv[3]);
        gallery_vortex(argv[3]);
        gallery_mslp(argv[2], argv[3]);
        gallery_fills(argv[2], argv[3]);
        return 0;
    }
    // Unknown commands end here, and so do known ones with the wrong number of arguments.
    die("usage: see the file's opening comment");
}
