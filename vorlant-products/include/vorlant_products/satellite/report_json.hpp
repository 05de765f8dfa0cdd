#pragma once
// The JSON of the satellite reports: the nested members that the batch
// report, the native-sequence report and the GLM flash file share, each
// written as one member (key and value) of the enclosing object, and the
// batch report itself. Paths that are not UTF-8 stop the whole document with
// "path contains invalid UTF-8 characters".

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/satellite/records.hpp"

namespace vorlant_products::satellite {

using Writer = vorlant_base::json::Writer;

// A path as text; one that is not UTF-8 stops the document.
[[nodiscard]] vorlant_base::Result<void, common::ProductsError> path_member(Writer& w, std::string_view key,
                                                                            const std::filesystem::path& path);
// [west, east, south, north]; a non-finite value is null.
void write_bounds_member(Writer& w, std::string_view key, const Bounds& bounds);
// Members named by the channel number, ascending.
[[nodiscard]] vorlant_base::Result<void, common::ProductsError> write_channel_files_member(
    Writer& w, const std::map<std::uint8_t, GoesSourceFile>& files);
[[nodiscard]] vorlant_base::Result<void, common::ProductsError> write_artifacts_member(
    Writer& w, const std::vector<GoesSatelliteArtifact>& artifacts);
// What was asked but not drawn, as "blockers": [{product, reason}]; [] when
// everything was drawn, so that a caller reads the same key either way.
void write_blockers_member(Writer& w, const std::vector<GoesSatelliteBlocker>& blockers);
void write_timing_member(Writer& w, const GoesSatelliteTiming& timing);

// The pretty text of a batch report (two-space indentation, no final newline).
[[nodiscard]] vorlant_base::Result<std::string, common::ProductsError> batch_report_json(
    const GoesSatelliteBatchReport& report);
// The same text written atomically at `path`.
[[nodiscard]] vorlant_base::Result<void, common::ProductsError> write_batch_report(
    const std::filesystem::path& path, const GoesSatelliteBatchReport& report);

}  // namespace vorlant_products::satellite
