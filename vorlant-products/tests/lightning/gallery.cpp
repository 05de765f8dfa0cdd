// Renders the review lightning map: gallery GLM_DIR OUT_DIR.

#include <cstdio>

#include "vorlant_products/lightning/map.hpp"

// Turns the two folder arguments and a fixed box into one render request, then prints the path of
// the finished PNG. The exit status is 1 for a failed render and 2 for a wrong argument count.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GLM_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    vorlant_products::lightning::GlmLightningRenderRequest r;
    r.data_dir = argv[1];
    r.out_dir = argv[2];
    r.domain = "southern_plains";
    r.domain_label = "Southern Plains";
    // West, east, south, north, in degrees.
    r.bounds = {-104.0, -92.0, 28.0, 38.0};
    r.max_age_min = 30.0;
    r.width = 1100;
    r.height = 850;
    const auto report = vorlant_products::lightning::render_glm_lightning_map(r);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", report->png_path.c_str());
    return 0;
}
