#pragma once
// The whole GOES satellite batch: checks, product list and bucket, discovery
// of the newest complete scans, channel and GLM downloads, rendering of every
// product of every scan, the optional sequence GIF and the report
// "vorlant_satellite_report.json".
//
// Rendering one product of one scan is BatchServices::render: the ABI band,
// native-grid and composite renderer (render_product) unless a caller hands
// in another.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/product.hpp"
#include "vorlant_products/satellite/records.hpp"
#include "vorlant_products/satellite/scans.hpp"

namespace vorlant_products::satellite::batch {

// Draws one product of one scan into `product_dir` and describes the PNG.
using ProductRenderer = std::function<Result<GoesSatelliteArtifact, ProductsError>(
    const GoesSatelliteProduct& product, const GoesSatelliteBatchRequest& request,
    const std::filesystem::path& product_dir, const std::map<std::uint8_t, DownloadedObject>& downloads,
    const std::optional<GlmDownload>& glm, const goes::GoesSatellite& satellite, const AbiScan& scan)>;

// render_product of the ABI renderers.
[[nodiscard]] ProductRenderer default_product_renderer();

struct BatchServices {
    // The archive's settings; none: the process's, read when the batch
    // starts (an endpoint setting that cannot be used fails the batch).
    std::optional<StoreSettings> settings;
    DiscoveryClock clock = DiscoveryClock::system();
    ProductRenderer render = default_product_renderer();
};

// "ABI-L2-CMIP{C,F,M,M1,M2}" from a sector shortcut, or the error naming it.
[[nodiscard]] Result<std::string, ProductsError> abi_product_for_sector(std::string_view sector);
// "conus", "full_disk", "mesoscale", "mesoscale_1", "mesoscale_2" or "unknown".
[[nodiscard]] std::string abi_sector_name(std::string_view abi_product);

// Every check that needs neither disk nor network, in the batch's order:
// bounds, sector, products, the full-disk guard and the bucket.
struct BatchPlan {
    std::string abi_product;
    std::string abi_sector;
    std::vector<GoesSatelliteProduct> products;
    std::vector<std::uint8_t> channels;  // ascending
    goes::GoesSatellite satellite;
    std::string bucket;
};
[[nodiscard]] Result<BatchPlan, ProductsError> plan_goes_satellite_batch(const GoesSatelliteBatchRequest& request,
                                                                         const StoreSettings& settings);

[[nodiscard]] Result<GoesSatelliteBatchReport, ProductsError> run_goes_satellite_batch(
    const GoesSatelliteBatchRequest& request, const BatchServices& services);

}  // namespace vorlant_products::satellite::batch
