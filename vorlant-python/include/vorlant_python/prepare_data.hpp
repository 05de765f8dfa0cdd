#pragma once
// Prepare-data: warms the shared fetch cache for one model run without
// decoding or rendering. The products render-maps draws in its hour (direct,
// light derived, windowed) are warmed with the very fetches render-maps of
// them all makes (vorlant_products::orchestration::planned_hour_fetches), each
// named after the first product whose own render fetches that file, and the
// files a windowed total reads beyond its hour's own found from the files
// fetched by the windowed batch's own rule
// (planned_hour_fallback_fetches); any
// other product by its plot recipe's fetch plan, or whole as a file product
// (heavy derived recipes, rendered apart, are skipped). Each distinct fetch
// runs once through the fetch cache (in order, or on a pool of
// `download_workers` threads made for the call), and one report lists what
// was prepared, what failed and what was skipped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_python {

// The request record; every key optional for the reader (aliases: date,
// cycle, forecastHour).
struct PrepareModelDataRequestJson {
    std::optional<std::string> model;
    std::optional<std::string> date_yyyymmdd;
    std::optional<std::uint8_t> cycle_utc;
    std::optional<std::uint16_t> forecast_hour;
    std::optional<std::vector<std::uint16_t>> forecast_hours;
    std::optional<std::string> source;
    std::optional<std::vector<std::string>> products;
    std::optional<std::uint64_t> download_workers;
    std::optional<std::string> cache_dir;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
};

[[nodiscard]] vorlant_base::Result<PrepareModelDataRequestJson, vorlant_base::json::Error>
read_prepare_model_data_request(std::string_view text);

// The fetch plan of one requested product.
struct PreparedFetchSpec {
    std::string requested_product;
    std::string fetch_product;
    std::vector<std::string> variable_patterns;  // empty: the whole file
    std::optional<std::string> fetch_policy;
    std::optional<std::string> fetch_mode;
    std::optional<std::string> plan_error;
    // "plot_recipe_fetch_plan", "derived_recipe_fetch_plan", "windowed_product_fetch_plan",
    // "direct_product_fallback", "derived_recipe_no_fetch_plan"
    std::string_view plan_kind;
    bool skipped = false;
};

// One fetch to run; read-only once built.
struct PrepareFetchWorkItem {
    PreparedFetchSpec spec;
    vorlant_io::FetchRequest request;
    std::uint64_t index = 0;
    std::uint16_t forecast_hour = 0;
};

struct PrepareFetchOutcome {
    std::optional<vorlant_base::json::Value> prepared;
    std::optional<vorlant_base::json::Value> error;
    std::uint64_t index = 0;
    std::uint64_t bytes = 0;
    bool cache_hit = false;
};

// The most fetch threads one call starts, whatever `download_workers` asks.
inline constexpr std::uint64_t kMaxPrepareFetchWorkers = 64;

// Runs one item through the fetch cache; a failed fetch is an outcome, never
// an error, and nothing thrown escapes.
[[nodiscard]] PrepareFetchOutcome prepare_fetch_work_item(const PrepareFetchWorkItem& item,
                                                          const std::filesystem::path& cache_root,
                                                          bool use_cache) noexcept;

// The whole request: the report text, or the exception to raise.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> prepare_model_data_json_impl(
    PrepareModelDataRequestJson request);

}  // namespace vorlant_python
