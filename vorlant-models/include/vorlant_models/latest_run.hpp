#pragma once
// Latest-run probing: starting from a calendar date, walk a model's cycles
// from newest to oldest and send one cheap availability request per candidate
// URL until a source answers. Nothing but NoAvailableRun leaves these
// functions: URL, cycle and network failures all count as "not there".
//
// The availability requests have a time limit, VORLANT_PROBE_TIMEOUT_SECONDS
// (whole seconds, default 20), so that one stalled server cannot hang a search.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/ids.hpp"
#include "vorlant_core/request.hpp"
#include "vorlant_models/error.hpp"
#include "vorlant_models/settings.hpp"

namespace vorlant_models {

using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::ResolvedUrl;
using vorlant_core::SourceId;

struct LatestAvailableRun {
    ModelId model;
    CycleSpec cycle;
    // The source whose URL answered; a probe always fills it. Absent for a
    // run given by an explicit cycle without a source, which leaves the
    // choice of source to the fetch layer.
    std::optional<SourceId> source;
    friend bool operator==(const LatestAvailableRun&, const LatestAvailableRun&) = default;
};

inline constexpr std::string_view kProbeTimeoutVariable = "VORLANT_PROBE_TIMEOUT_SECONDS";
inline constexpr std::chrono::seconds kDefaultProbeTimeout{20};

// The HTTP agent of one search: follows up to 10 redirects itself (never from
// https to http), reports statuses of 400 and above as failures, verifies
// certificates, and ends every request at its time limit. A host whose name
// cannot be resolved, or that refuses connections, is not asked again by the
// same agent.
class ProbeAgent {
public:
    explicit ProbeAgent(std::chrono::milliseconds timeout);
    ~ProbeAgent();
    ProbeAgent(ProbeAgent&&) noexcept;
    ProbeAgent& operator=(ProbeAgent&&) noexcept;

    // Whether a GET (with the Range header when given) or a HEAD of the URL
    // completes without an error; the body is dropped unread.
    [[nodiscard]] bool get_ok(std::string_view url, std::optional<std::string_view> range) const;
    [[nodiscard]] bool head_ok(std::string_view url) const;

    [[nodiscard]] std::chrono::milliseconds timeout() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The time limit of one availability request: VORLANT_PROBE_TIMEOUT_SECONDS
// (whole seconds; unset, not a number or 0 gives 20).
[[nodiscard]] std::chrono::milliseconds probe_timeout_setting();

// A new agent with the time limit of VORLANT_PROBE_TIMEOUT_SECONDS.
[[nodiscard]] ProbeAgent build_agent();

// NOMADS: a one-byte ranged GET of the GRIB2 file. Other sources: a HEAD of
// the .idx URL when there is one, else of the GRIB2 URL (a ranged GET instead
// when that URL is a NOMADS URL).
[[nodiscard]] bool availability_probe_ok(const ProbeAgent& agent, const ResolvedUrl& url);
[[nodiscard]] bool availability_probe_ok(const ProbeAgent& agent, const ResolvedUrl& url,
                                         const ArchiveSettings& settings);

// The newest run whose default product exists at forecast hour 0.
[[nodiscard]] Result<LatestAvailableRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                                          std::string_view date);
// The same at a given forecast hour.
[[nodiscard]] Result<LatestAvailableRun, ModelError> latest_available_run_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date, std::uint16_t forecast_hour);
// The newest run at a forecast hour for which one source has every product
// (exact duplicates are asked once; an empty list means the default product).
[[nodiscard]] Result<LatestAvailableRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date, const std::vector<std::string>& products,
    std::uint16_t forecast_hour);

// The search behind the three, with the archive settings and the agent given
// (the entry points use archive_settings() and build_agent()).
[[nodiscard]] Result<LatestAvailableRun, ModelError> search_latest_available_run(
    const ProbeAgent& agent, const ArchiveSettings& settings, ModelId model, std::optional<SourceId> source,
    std::string_view date, const std::vector<std::string>& products, std::uint16_t forecast_hour);

}  // namespace vorlant_models
