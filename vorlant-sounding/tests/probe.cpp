// The sounding pages' probe for the Python tests and the review images.
//
//   probe text-widths            lines "scale<TAB>text" on stdin; one width per line
//   probe glyph-sheet OUT.png    every printable ASCII character at scales 1-3 and in the bitmap font
//   probe hodograph COLUMN.json OUT.png    the page's 720 × 600 hodograph of a column
//   probe ecape-trace COLUMN.json TYPE     the undiluted trace and its buoyancy areas as JSON
//   probe page-values COLUMN.json          the numbers of the page's table as JSON: parcel rows, lapse
//                                          rates, DCAPE, the most-unstable MPL
//   probe grid-values COLUMN.json          the same column as one point of a grid (its first level the
//                                          surface): the grid's CAPE, CIN, LCL, LFC and the ECAPE triplet
//   probe recompress IN.png OUT.png        the same pixels with zlib's level 6 (smaller review images)
//   probe sweep-values COLUMNS.jsonl       one JSON line per column line: the page's numbers that a grid
//                                          lane also computes, the light grid's and the heavy grid's
//   probe page-sweep COLUMNS.jsonl DIR     one JSON line per column line: the finished page's texts (with
//                                          their ink and panel boxes), its DownT and DCAPE, or the refusal;
//                                          writes DIR/N_page.png, and DIR/N_hodograph.png and
//                                          DIR/N_slinky.png: those panels drawn 100 px in from the edges
//                                          of a canvas otherwise left magenta

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "pellorin/render/canvas.hpp"
#include "pellorin/render/compositor.hpp"
#include "pellorin/render/hodograph.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/text_notes.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "vorlant_sounding/bridge_json.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace {

namespace canvas = pellorin::render::canvas;
namespace bridge = vorlant_sounding::bridge;

// Binary mode matters because recompress reads PNG bytes through this function as well as JSON. A
// path that can't be opened gives an empty string, not an exception, so the failure surfaces in
// whatever parses the result.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared by the glyph sheet, the hodograph and the sweep's two panel images. A path that can't be
// opened leaves the stream failed, which comes back as false.
bool write_png(const canvas::Canvas& c, const char* path) {
    vorlant_render::RgbaImage img(c.width, c.height);
    // Replaces the image's whole buffer, so the canvas must hold RGBA bytes for exactly the width
    // and height given to the image above.
    img.bytes() = c.pixels;
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(img, vorlant_render::PngEncodeOptions::Default);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
    return bool(out);
}

// Used by the commands that take a single column. A column that can't be read is thrown as its
// error text, which main prints before ending with 1; the sweeps go through sounding_of instead,
// so that one bad line doesn't end the run.
bridge::SoundingColumn column(const char* path) {
    auto c = bridge::read_sounding_column(read_file(path));
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
}

int text_widths() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto tab = line.find('\t');
        // Skipped lines print nothing, so the widths pair up with the input lines that have a tab,
        // not with the raw line count.
        if (tab == std::string::npos) continue;
        // The first tab splits the line and later ones stay in the text: "2<TAB>CAPE" measures
        // CAPE at scale 2. A scale that isn't a number makes stoi throw, and main ends the run
        // with 1.
        std::cout << canvas::Canvas::text_width_scaled(line.substr(tab + 1), std::stoi(line.substr(0, tab))) << "\n";
    }
    return 0;
}

int glyph_sheet(const char* out) {
    canvas::Canvas c = canvas::Canvas::filled(1400, 300);
    std::string ascii;
    // Codes 32 to 126 make 95 characters. They are split over two rows, 48 and 47 at scale 1, then
    // 40 and 55 at scale 2.
    for (char ch = 32; ch < 127; ++ch) ascii.push_back(ch);
    const auto white = canvas::rgba(230, 230, 230);
    c.draw_text_scaled(ascii.substr(0, 48), 8, 4, white, 1);
    c.draw_text_scaled(ascii.substr(48), 8, 30, white, 1);
    c.draw_text_scaled(ascii.substr(0, 40), 8, 60, canvas::rgba(0, 220, 220), 2);
    c.draw_text_scaled(ascii.substr(40), 8, 108, canvas::rgba(0, 220, 220), 2);
    c.draw_text_scaled("Hodograph (kts) 045/32 RM", 8, 160, canvas::rgba(255, 210, 80, 200), 3);
    // Calls the bitmap font directly, so its glyphs are on the sheet whichever font
    // draw_text_scaled uses above.
    canvas::draw_bitmap_text(c, ascii, 8, 240, white, 1);
    canvas::draw_bitmap_text(c, "BITMAP FALLBACK 0123456789 +-*/=<>?", 8, 262, canvas::rgba(255, 80, 80), 2);
    return write_png(c, out) ? 0 : 1;
}

int hodograph(const char* column_path, const char* out) {
    const auto s = bridge::NativeSounding::from_column(column(column_path));
    if (!s) {
        std::cerr << s.error().message() << "\n";
        return 1;
    }
    // A second refusal is possible here: a column that makes a sounding may still give no
    // hodograph data. Both cases report on stderr and leave before OUT.png is opened.
    const auto data = pellorin::render::hodograph::hodograph_data_from_profile(s->profile);
    if (!data) {
        std::cerr << data.error().message() << "\n";
        return 1;
    }
    // The canvas is exactly the panel's size, so anything drawn past the edge can't be seen here;
    // page_line draws the same panel with a margin for that purpose.
    canvas::Canvas c = canvas::Canvas::filled(720, 600);
    pellorin::render::hodograph::draw_hodograph(c, *data, 0, 0, 720, 600);
    return write_png(c, out) ? 0 : 1;
}

int ecape_trace(const char* column_path, int type) {
    const auto s = bridge::NativeSounding::from_column(column(column_path));
    if (!s) return 1;
    const auto in = bridge::ecape_inputs(s->profile);
    lofton::EcapeParcelOptions o;
    // In pascals, so this is a mixed layer 100 hPa deep. The inflow layer below is in metres, from
    // 0 to 1000.
    o.mixed_layer_depth_pa = 10000.0;
    o.inflow_bottom_m = 0.0;
    o.inflow_top_m = 1000.0;
    // With no entrainment the parcel keeps its own properties on the way up, which is what makes
    // the printed trace the undiluted one.
    o.entrainment_rate = 0.0;
    o.pseudoadiabatic = true;
    o.parcel_type = static_cast<std::uint8_t>(type);
    const auto r = lofton::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms,
                                             in.v_ms, o);
    if (!r) return 1;
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.begin_object();
    // Heights and buoyancies are parallel arrays from one result, and the areas below come from
    // that same result, so a test can integrate the printed trace and compare.
    w.key("z").write(r->parcel_profile.height_m);
    w.key("b").write(r->parcel_profile.buoyancy_ms2);
    w.key("cape").f64(r->cape_jkg);
    w.key("cape_3km").f64(bridge::positive_buoyancy_to_depth(*r, 3000.0));
    w.key("cape_6km").f64(bridge::positive_buoyancy_to_depth(*r, 6000.0));
    w.end_object();
    std::cout << w.text() << "\n";
    return 0;
}

int page_values(const char* column_path) {
    const auto s = bridge::NativeSounding::from_column(column(column_path));
    if (!s) return 1;
    // The numbers come from the table's data and not from a rendered image, so they are not
    // rounded to the table's printed text.
    const auto t = vorlant_sounding::native_table::table_data(s->profile, s->params, s->sb_ecape, s->ml_ecape,
                                                              s->mu_ecape);
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.begin_object();
    w.key("parcels").begin_object();
    for (const auto& row : t.parcels) {
        // The row's displayed name is the JSON key, here and for the lapse rates, so renaming a
        // row in the table also changes what readers of this output must look up.
        w.key(row.name).begin_object();
        w.key("ecape").f64(row.ecape);
        w.key("ncape").f64(row.ncape);
        w.key("cape").f64(row.cape);
        w.key("cin").f64(row.cin);
        w.key("lcl_hght").f64(row.lcl_hght);
        w.key("lfc_hght").f64(row.lfc_hght);
        w.key("el_hght").f64(row.el_hght);
        w.end_object();
    }
    w.end_object();
    w.key("lapse_rates").begin_object();
    for (const auto& row : t.lapse_rates) w.key(row.name).f64(row.value);
    w.end_object();
    w.key("dcape").f64(t.dcape_value);
    w.key("mu_mpl_hght").f64(t.mu_mpl_hght);
    w.end_object();
    std::cout << w.text() << "\n";
    return 0;
}

// A column as the one point of a grid: the levels above the first as the
// volume, the first as the surface.
struct GridColumn {
    // Number of levels above the surface, and the length of each of the six volume vectors. The
    // five surface vectors hold one value each, for the one grid point.
    std::size_t nz = 0;
    std::vector<double> p, t, q, h, u, v, psfc, t2, q2, u10, v10;
    // The fields are filled by position and the six vectors share one type, so a swapped pair
    // would still compile. Keep the order p, t, q, h, u, v.
    [[nodiscard]] vorlant_calc::VolumeInputs volume() const { return {p, t, q, h, u, v, nz}; }
    [[nodiscard]] vorlant_calc::SurfaceInputs surface() const { return {psfc, t2, q2, u10, v10}; }
};

// Needs at least one level, since size() - 1 is unsigned and would wrap to a huge count for an
// empty column. grid_values turns away columns with fewer than two levels first, and sweep_line
// passes columns that from_column has accepted.
GridColumn grid_column(const bridge::SoundingColumn& c) {
    // Mixing ratio of a dewpoint by Bolton's vapour pressure, the inverse of
    // the grid's own conversion.
    const auto mixing_ratio = [](double p_hpa, double td_c) {
        // The vapour pressure e is in hPa, like p. A dewpoint of 20 °C gives e of about 23.37 hPa,
        // and at 1000 hPa 0.622 · 23.37 / 976.63, or about 0.0149 kg/kg.
        const double e = 6.112 * std::exp(17.67 * td_c / (td_c + 243.5));
        return 0.622 * e / (p_hpa - e);
    };
    GridColumn g;
    g.nz = c.pressure_hpa.size() - 1;
    for (std::size_t i = 0; i < g.nz; ++i) {
        // Volume index i is column level i + 1, because level 0 is the surface: three levels give
        // nz = 2, taken from levels 1 and 2. Pressure changes from hPa to Pa, while temperature
        // stays in °C.
        g.p.push_back(c.pressure_hpa[i + 1] * 100.0);
        g.t.push_back(c.temperature_c[i + 1]);
        g.q.push_back(mixing_ratio(c.pressure_hpa[i + 1], c.dewpoint_c[i + 1]));
        // Heights become heights above the first level: a level at 1500 m over ground at 400 m is
        // passed as 1100 m.
        g.h.push_back(c.height_m_msl[i + 1] - c.height_m_msl[0]);
        g.u.push_back(c.u_ms[i + 1]);
        g.v.push_back(c.v_ms[i + 1]);
    }
    g.psfc = {c.pressure_hpa[0] * 100.0};
    // The surface temperature is in kelvin although the volume's is in °C, so 25 °C goes in as
    // 298.15. Using one unit for both would break one of the two inputs.
    g.t2 = {c.temperature_c[0] + 273.15};
    g.q2 = {mixing_ratio(c.pressure_hpa[0], c.dewpoint_c[0])};
    g.u10 = {c.u_ms[0]};
    g.v10 = {c.v_ms[0]};
    return g;
}

int grid_values(const char* column_path) {
    const bridge::SoundingColumn c = column(column_path);
    if (c.pressure_hpa.size() < 2) return 1;
    const GridColumn g = grid_column(c);
    const vorlant_calc::VolumeInputs volume = g.volume();
    const vorlant_calc::SurfaceInputs surface = g.surface();
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.begin_object();
    w.key("cape").begin_object();
    for (const char* kind : {"sb", "ml", "mu"}) {
        const auto r = vorlant_calc::severe::compute_cape_cin(1, 1, volume, surface, kind);
        if (!r) return 1;
        // The order is CAPE, CIN, LCL, LFC, and readers must index by it because the values carry
        // no names. A refused kind above ends the command with nothing printed, as the text goes
        // out only at the end.
        w.key(kind).write(std::vector<double>{r->cape_jkg[0], r->cin_jkg[0], r->lcl_m[0], r->lfc_m[0]});
    }
    w.end_object();
    // The storm of the column's hemisphere, as the page takes it.
    vorlant_calc::ecape::EcapeTripletOptions options;
    // One latitude for the one point. A column without a latitude is treated as lying at 35° N,
    // and so gets the northern hemisphere's storm.
    const std::vector<double> latitude{c.metadata.latitude_deg.value_or(35.0)};
    options.lat_deg = latitude;
    const auto e =
        vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(1, 1, volume, surface, options);
    if (!e) return 1;
    w.key("ecape").begin_object();
    for (const auto& [kind, f] : {std::pair{"sb", &e->surface_based}, std::pair{"ml", &e->mixed_layer},
                                  std::pair{"mu", &e->most_unstable}}) {
        // The order is ECAPE, NCAPE, CAPE, CIN, LFC, EL, failure mask. The sweep's "heavy" arrays
        // hold the same seven quantities in another order and with entrainment set to zero, so the
        // two can't be read alike.
        w.key(kind).write(std::vector<double>{f->ecape_jkg[0], f->ncape_jkg[0], f->cape_jkg[0], f->cin_jkg[0],
                                              f->lfc_m[0], f->el_m[0], double(f->failure_mask[0])});
    }
    w.end_object();
    w.end_object();
    std::cout << w.text() << "\n";
    return 0;
}

// The column of one line of a sweep and its sounding; a refusal is the
// line's "error", and closes its object.
std::optional<std::pair<bridge::SoundingColumn, bridge::NativeSounding>> sounding_of(const std::string& text,
                                                                                     vorlant_base::json::Writer& w) {
    // The caller must have opened the line's object already and must write nothing more after an
    // empty result.
    auto parsed = bridge::read_sounding_column(text);
    if (!parsed) {
        w.key("error").string(parsed.error().to_string());
        w.end_object();
        return std::nullopt;
    }
    auto s = bridge::NativeSounding::from_column(*parsed);
    if (!s) {
        w.key("error").string(s.error().message());
        w.end_object();
        return std::nullopt;
    }
    // The column is handed back with its sounding because the grid lanes are built from the raw
    // levels and latitude. Moving it is possible only now, after from_column has used it.
    return std::pair{std::move(*parsed), std::move(*s)};
}

// The page's numbers that a grid lane also computes, and the two grid
// lanes' (the column as the one point of a grid, its first level the
// surface), for the sweep against the numpy parcel.
void sweep_line(const std::string& text, vorlant_base::json::Writer& w) {
    // The page's shear components are in knots and the grid's shear in m/s. Components of 30 and
    // 40 kt give 50 kt, written as about 25.72 m/s.
    constexpr double kKnotsToMs = 0.514444;
    w.begin_object();
    const auto line = sounding_of(text, w);
    // No end_object here: sounding_of has already closed the object, and a second close would
    // unbalance the JSON.
    if (!line) return;
    const bridge::SoundingColumn& c = line->first;
    const auto* s = &line->second;
    const auto& pp = s->params;
    // A value the page doesn't have becomes NaN, so its key is still written.
    const auto opt = [](const std::optional<double>& x) { return x ? *x : std::nan(""); };
    w.key("page").begin_object();
    // These three arrays run in parallel: index i must mean the same parcel in each, or one
    // parcel's CAPE would be written beside another's ECAPE.
    const bridge::EcapeParcelSummary* rows[] = {&s->sb_ecape, &s->ml_ecape, &s->mu_ecape};
    const pellorin::params::cape::ParcelResult* parcels[] = {&pp.sb_parcel, &pp.ml_parcel, &pp.mu_parcel};
    const char* kinds[] = {"sb", "ml", "mu"};
    for (int i = 0; i < 3; ++i) {
        const auto& p = *parcels[i];
        // The order is CAPE, CIN, LCL, LFC, EL, NCAPE, ECAPE. The first five come from the page's
        // parcel and the last two from its ECAPE summary.
        w.key(kinds[i]).write(std::vector<double>{p.cape, p.cin, p.lcl_hght, p.lfc_hght, p.el_hght, rows[i]->ncape,
                                                  rows[i]->ecape});
    }
    w.key("srh1").f64(pp.srh_0_1km.total);
    w.key("srh3").f64(pp.srh_0_3km.total);
    w.key("shear6").f64(std::hypot(pp.shear_0_6km.first, pp.shear_0_6km.second) * kKnotsToMs);
    w.key("eff_srh").f64(opt(pp.eff_srh));
    w.key("eff_shear").f64(opt(pp.eff_shear));
    w.key("stp_cin").f64(opt(pp.stp_cin));
    w.key("stp_fixed").f64(opt(pp.stp_fixed));
    w.key("scp").f64(opt(pp.scp));
    w.key("eff_pbot").f64(pp.eff_inflow_pbot);
    w.key("eff_ptop").f64(pp.eff_inflow_ptop);
    w.end_object();

    // The grid lanes.
    const GridColumn g = grid_column(c);
    const vorlant_calc::VolumeInputs volume = g.volume();
    const vorlant_calc::SurfaceInputs surface = g.surface();
    const std::vector<double> latitude{c.metadata.latitude_deg.value_or(35.0)};
    w.key("light").begin_object();
    for (const char* kind : kinds) {
        const auto r = vorlant_calc::severe::compute_cape_cin(1, 1, volume, surface, kind);
        // A kind the grid refuses is left out of "light" and the line goes on, whereas grid_values
        // gives up at that point.
        if (r) w.key(kind).write(std::vector<double>{r->cape_jkg[0], r->cin_jkg[0], r->lcl_m[0], r->lfc_m[0]});
    }
    // Also filled by position, but in a different order from VolumeInputs: the winds come first,
    // then height before pressure. The two ones and nz are the grid's dimensions.
    const vorlant_calc::WindVolumeInputs wind{g.u, g.v, g.h, g.p, g.psfc, g.u10, g.v10, 1, 1, g.nz};
    if (const auto b = vorlant_calc::severe::compute_wind_diagnostics_bundle(wind, latitude)) {
        w.key("srh1").f64(b->srh_0_1km_m2s2[0]);
        w.key("srh3").f64(b->srh_0_3km_m2s2[0]);
        w.key("shear6").f64(b->shear_0_6km_ms[0]);
    }
    w.end_object();
    vorlant_calc::ecape::EcapeTripletOptions options;
    options.lat_deg = latitude;
    options.entrainment_rate = 0.0;  // the undiluted parcel's CAPE, LFC and EL
    w.key("heavy").begin_object();
    if (const auto e =
            vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(1, 1, volume, surface, options)) {
        for (const auto& [kind, f] : {std::pair{"sb", &e->surface_based}, std::pair{"ml", &e->mixed_layer},
                                      std::pair{"mu", &e->most_unstable}}) {
            // The order is CAPE, CIN, LFC, EL, NCAPE, ECAPE, failure mask. If the whole
            // computation is refused, "heavy" stays an empty object.
            w.key(kind).write(std::vector<double>{f->cape_jkg[0], f->cin_jkg[0], f->lfc_m[0], f->el_m[0],
                                                  f->ncape_jkg[0], f->ecape_jkg[0], double(f->failure_mask[0])});
        }
    }
    w.end_object();
    w.end_object();
}

int sweep_values(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A new writer for each column makes each output line a JSON document of its own. A
        // refused column becomes a line with an "error" key, and the sweep continues.
        vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
        sweep_line(line, w);
        std::cout << w.text() << "\n";
    }
    return 0;
}

// The page of each column, and its two wind panels on canvases wider than
// they are, for the sweep's checks that nothing is drawn outside its panel.
void page_line(const std::string& text, const std::string& dir, std::size_t n, vorlant_base::json::Writer& w) {
    namespace compositor = pellorin::render::compositor;
    w.begin_object();
    const auto line = sounding_of(text, w);
    if (!line) return;
    const auto* s = &line->second;
    const auto t = vorlant_sounding::native_table::table_data(s->profile, s->params, s->sb_ecape, s->ml_ecape,
                                                              s->mu_ecape);
    w.key("down_t").f64(t.down_temp);
    w.key("dcape").f64(t.dcape_value);
    std::vector<vorlant_render::text::NotedText> texts;
    std::vector<std::uint8_t> png;
    {
        // The notes must exist before the page is rendered, to record its texts, and are copied
        // out before the block ends. Closing the block here keeps the labels of the two panels
        // drawn below out of the page's list.
        vorlant_render::text::TextNotes notes;
        png = s->render_full_png();
        texts = notes.texts();
    }
    const std::string stem = dir + "/" + std::to_string(n);
    // The temporary stream is closed at the end of this statement, so the page is on disk before
    // the panels are drawn.
    std::ofstream(stem + "_page.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    w.key("texts").begin_array();
    for (const auto& x : texts) {
        w.begin_object();
        w.key("text").string(x.text);
        w.key("panel").string(x.panel);
        // Boxes are written as left, top, right, bottom; panel_rect uses the same order, so the
        // two can be compared item by item.
        w.key("ink").write(std::vector<double>{double(x.ink.left), double(x.ink.top), double(x.ink.right),
                                               double(x.ink.bottom)});
        w.key("panel_rect").write(std::vector<double>{double(x.panel_rect.left), double(x.panel_rect.top),
                                                      double(x.panel_rect.right), double(x.panel_rect.bottom)});
        w.end_object();
    }
    w.end_array();
    const auto magenta = canvas::rgba(255, 0, 255);
    // The 720 × 600 panel plus 100 px on each side gives 920 × 800. Any pixel in that margin that
    // is no longer magenta was drawn outside the panel.
    canvas::Canvas hodo = canvas::Canvas::filled(920, 800, magenta);
    // Without hodograph data the canvas stays wholly magenta and is still written, so the file
    // exists for each column that has a page.
    if (const auto data = pellorin::render::hodograph::hodograph_data_from_profile(s->profile)) {
        pellorin::render::hodograph::draw_hodograph(hodo, *data, 100, 100, 720, 600);
    }
    write_png(hodo, (stem + "_hodograph.png").c_str());
    // The same margin around a 720 × 520 panel.
    canvas::Canvas slinky = canvas::Canvas::filled(920, 720, magenta);
    pellorin::render::panels::draw_storm_slinky(slinky, compositor::storm_slinky_points(s->profile, s->params),
                                                std::nullopt, 100, 100, 720, 520);
    write_png(slinky, (stem + "_slinky.png").c_str());
    w.end_object();
}

int page_sweep(const char* path, const char* dir) {
    std::ifstream in(path);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
        // The number counts non-empty lines from 0 and also advances for refused columns, which
        // write no images. N in the file names is therefore the zero-based index of the output
        // line. DIR must already exist, since opening a file doesn't create its directory.
        page_line(line, dir, n++, w);
        std::cout << w.text() << "\n";
    }
    return 0;
}

int recompress(const char* in, const char* out) {
    const std::string bytes = read_file(in);
    // The span points into the string read above, which has to stay alive until decoding is done.
    auto img = vorlant_sounding::native_table::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!img) return 1;
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(*img, vorlant_render::PngEncodeOptions::Default);
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
    return o ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Errors thrown by the commands, such as an unreadable column or a TYPE that isn't a number,
    // end here as a message on stderr and exit code 1.
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "text-widths") return text_widths();
        if (cmd == "glyph-sheet" && argc == 3) return glyph_sheet(argv[2]);
        if (cmd == "hodograph" && argc == 4) return hodograph(argv[2], argv[3]);
        if (cmd == "recompress" && argc == 4) return recompress(argv[2], argv[3]);
        if (cmd == "ecape-trace" && argc == 4) return ecape_trace(argv[2], std::stoi(argv[3]));
        if (cmd == "page-values" && argc == 3) return page_values(argv[2]);
        if (cmd == "grid-values" && argc == 3) return grid_values(argv[2]);
        if (cmd == "sweep-values" && argc == 3) return sweep_values(argv[2]);
        if (cmd == "page-sweep" && argc == 4) return page_sweep(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Reached by an unknown command and also by a known one with the wrong number of arguments.
    // Code 2 sets such a call apart from a command that ran and failed with 1.
    std::cerr << "usage: probe text-widths | glyph-sheet OUT | hodograph COLUMN OUT | ecape-trace COLUMN TYPE | "
                 "page-values COLUMN | grid-values COLUMN | sweep-values COLUMNS | page-sweep COLUMNS DIR\n";
    return 2;
}
