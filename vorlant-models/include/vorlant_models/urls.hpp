#pragma once
// Where a model file can be downloaded: one candidate URL per source of the
// model's catalogue row, best source first. Pure: no network access.

#include <span>
#include <string>
#include <vector>

#include "vorlant_base/env.hpp"

#include "vorlant_core/request.hpp"
#include "vorlant_models/error.hpp"
#include "vorlant_models/settings.hpp"

namespace vorlant_models {

using vorlant_core::ModelRunRequest;
using vorlant_core::ResolvedUrl;
using vorlant_core::SourceId;

// The URLs of the request's file at every source of the model that builds
// one, ordered by the sources' priority, each with "{url}.idx" when the
// source publishes inventories. Fails only when no source gives a URL: with
// the first builder error, else with UnsupportedProduct carrying the product
// text as given. The overload without settings uses archive_settings().
[[nodiscard]] Result<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request);
[[nodiscard]] Result<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request,
                                                                        const ArchiveSettings& settings);

// The URL of the request's file at one source. A source that the model's
// builder does not serve gives the text "unsupported://{source}/{model}"
// (not an error). Refuses, before anything else, a cycle date that is not
// eight ASCII digits or a cycle hour above 23 (the cycle names URL paths and
// local archive files); then UnsupportedProduct or UnsupportedForecastHour.
[[nodiscard]] Result<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request);
[[nodiscard]] Result<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request,
                                                             const ArchiveSettings& settings);

// Notes for the failure of a fetch of the request from `sources` (its
// candidates, in order) on the archive-address settings the environment
// gives: first those that none of the sources goes to ("VORLANT_GFS_AWS_BASE_URL
// is set but this request does not use it (it asked nomads)"; several are
// named in one note, "A, B and C are set but ... them ..."), then each that
// does not parse ("VORLANT_GFS_AWS_BASE_URL is set to 'x', which is not an
// http:// or https:// address of a host, and was ignored"). A mistyped or
// misplaced setting otherwise shows only as the public archive's answer.
[[nodiscard]] std::vector<std::string> unused_archive_settings(
    const ModelRunRequest& request, std::span<const SourceId> sources,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_models
