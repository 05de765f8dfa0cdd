// Projects "lat lon" lines from stdin with one projection and prints "x y"
// lines, so that the comparison with PROJ (tests/test_projection_vs_proj.py)
// can feed the same points to both.
//
//   project_points robinson LON0
//   project_points albers SP1 SP2 LON0 LAT0
//   project_points lambert TL1 TL2 LON0 REFLAT
//   project_points polar north|south TSLAT LON0
//   project_points mercator TSLAT LON0
//   project_points geographic LON0
//
// With --inverse first, reads "x y" lines and prints "lat lon" through the
// inverse raster's inverse projection ("nan nan" where there is none).

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "vorlant_render/projection.hpp"
#include "vorlant_render/rasterize.hpp"

using vorlant_render::projection::ProjectionSpec;

namespace {

double arg(char** argv, int i) { return std::strtod(argv[i], nullptr); }

std::optional<ProjectionSpec> spec_from_args(int argc, char** argv, std::optional<double>& reference,
                                             std::optional<double>& central) {
    if (argc < 3) return std::nullopt;
    const std::string_view kind = argv[1];
    if (kind == "robinson") return ProjectionSpec(ProjectionSpec::Robinson{arg(argv, 2)});
    if (kind == "albers" && argc == 6) {
        return ProjectionSpec(ProjectionSpec::AlbersEqualArea{arg(argv, 2), arg(argv, 3), arg(argv, 4), arg(argv, 5)});
    }
    if (kind == "lambert" && argc == 6) {
        reference = arg(argv, 5);
        return ProjectionSpec(ProjectionSpec::LambertConformal{arg(argv, 2), arg(argv, 3), arg(argv, 4)});
    }
    if (kind == "polar" && argc == 5) {
        return ProjectionSpec(
            ProjectionSpec::PolarStereographic{std::string_view(argv[2]) == "south", arg(argv, 3), arg(argv, 4)});
    }
    if (kind == "mercator" && argc == 4) return ProjectionSpec(ProjectionSpec::Mercator{arg(argv, 2), arg(argv, 3)});
    if (kind == "geographic") {
        central = arg(argv, 2);
        return ProjectionSpec(ProjectionSpec::Geographic{});
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const bool inverse = argc > 1 && std::string_view(argv[1]) == "--inverse";
    if (inverse) {
        --argc;
        ++argv;
    }
    std::optional<double> reference;
    std::optional<double> central;
    const auto spec = spec_from_args(argc, argv, reference, central);
    if (!spec) {
        std::fprintf(stderr, "usage: project_points robinson|albers|lambert|polar|mercator|geographic ARGS...\n");
        return 2;
    }
    const auto projector = spec->build_projector(reference, central, {}, {});
    if (!projector) {
        std::fprintf(stderr, "%.*s\n", int(projector.error().size()), projector.error().data());
        return 1;
    }
    if (inverse) {
        double x = 0;
        double y = 0;
        while (std::scanf("%lf %lf", &x, &y) == 2) {
            const auto ll = vorlant_render::rasterize::inverse_project(*projector, x, y);
            if (ll) std::printf("%.17g %.17g\n", ll->first, ll->second);
            else std::printf("nan nan\n");
        }
        return 0;
    }
    double lat = 0;
    double lon = 0;
    while (std::scanf("%lf %lf", &lat, &lon) == 2) {
        const auto [x, y] = projector->project(lat, lon);
        std::printf("%.17g %.17g\n", x, y);
    }
    return 0;
}
