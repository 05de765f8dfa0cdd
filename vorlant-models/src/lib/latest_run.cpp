/*
 * Finds a model run whose files are already online while downloading almost nothing of them. A
 * search collects the sources and products to ask for, refuses a forecast hour that no cycle can
 * have, then walks days, cycles and sources and returns the first run for which each wanted
 * product answers. The requests go through ProbeAgent, which reuses one curl handle under a mutex
 * and remembers hosts that could not be reached. The shorter entry points fill in defaults and end
 * in search_latest_available_run.
 */
#include <algorithm>
#include <climits>
#include <mutex>

#include <curl/curl.h>

#include "kelvane_core/download/unreachable_hosts.hpp"
#include "vorlant_base/env.hpp"
#include "vorlant_core/network.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_models/urls.hpp"

namespace vorlant_models {

namespace {

size_t drop_body(char*, size_t size, size_t count, void* user) {
    // The answer is known once the body starts: stop reading it.
    *static_cast<bool*>(user) = true;
    (void)size;
    (void)count;
    // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which exchange_ok
    // accepts when the flag is set.
    return 0;
}

}  // namespace

// Whole seconds from the environment: "45" gives 45000 ms, while unset, empty, "1.5", "-3" or "0"
// gives the default.
std::chrono::milliseconds probe_timeout_setting() {
    const auto text = vorlant_base::Environment::process().get(kProbeTimeoutVariable);
    // Nine digits give at most 999999999 seconds, so neither the sum below nor the change to
    // milliseconds can overflow.
    if (!text || text->empty() || text->size() > 9) return kDefaultProbeTimeout;
    std::uint64_t seconds = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return kDefaultProbeTimeout;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Curl reads a timeout of 0 as no limit, so zero falls back to the default.
    if (seconds == 0) return kDefaultProbeTimeout;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}


// Held through a pointer, so moving an agent leaves the mutex and the handle where they are.
struct ProbeAgent::Impl {
    std::chrono::milliseconds timeout;
    std::mutex mutex;  // one request at a time on the agent's handle
    // Made by the first request and kept, so that later probes can reuse open connections.
    CURL* handle = nullptr;
    // A search asks few hosts about many runs: one that cannot be reached is
    // not asked again (every later probe of it answers "not there" at once).
    kelvane_core::download::UnreachableHosts unreachable;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }

    // True when the final answer has a 2xx status, whether the body was empty, skipped or cut off
    // by drop_body.
    bool exchange_ok(std::string_view url, std::optional<std::string_view> range, bool head) {
        if (unreachable.given_up(url)) return false;
        std::lock_guard lock(mutex);
        if (handle == nullptr) handle = curl_easy_init();
        if (handle == nullptr) return false;
        CURL* h = handle;
        // Clears the options of the previous request but keeps its connections. Without it a GET
        // after a HEAD would still carry CURLOPT_NOBODY.
        curl_easy_reset(h);
        const std::string target(url);
        bool body_started = false;
        curl_slist* headers = nullptr;
        if (range) headers = curl_slist_append(headers, ("Range: " + std::string(*range)).c_str());
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed, but a request that began over TLS stays on TLS.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, target.starts_with("https:") ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // Keeps curl from using signals for timeouts, which would disturb a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A long has 32 bits on some platforms, so a larger timeout is cut to LONG_MAX instead of
        // wrapping.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(timeout.count(), LONG_MAX)));
        curl_easy_setopt(h, CURLOPT_USERAGENT, "vorlant");
        // Statuses of 400 and above become an error code, so an error page does not count as a
        // started body.
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);
        if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        if (auto roots = vorlant_core::trusted_roots_file()) curl_easy_setopt(h, CURLOPT_CAINFO, roots->c_str());
        const CURLcode rc = curl_easy_perform(h);
        // Curl stores only the pointer to the list, so it must live until the transfer has ended.
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            // The host that failed may be a redirect's target.
            char* last = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
            unreachable.give_up_if_unreachable(h, rc, last != nullptr ? std::string_view(last) : url,
                                               curl_easy_strerror(rc));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The write error is the normal end of a GET that delivered data; any other error means
        // the file was not confirmed.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_started)) return false;
        // A redirect that could not be followed (no Location) is a failure,
        // like any answer that does not deliver the resource.
        return status >= 200 && status < 300;
    }
};

// Curl's global setup must precede the first handle; call_once runs it once however many agents
// are built.
ProbeAgent::ProbeAgent(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->timeout = timeout;
}
// Defined here, where Impl is complete and can be deleted. A moved-from agent has no Impl and must
// not be asked anything.
ProbeAgent::~ProbeAgent() = default;
ProbeAgent::ProbeAgent(ProbeAgent&&) noexcept = default;
ProbeAgent& ProbeAgent::operator=(ProbeAgent&&) noexcept = default;

bool ProbeAgent::get_ok(std::string_view url, std::optional<std::string_view> range) const {
    return impl_->exchange_ok(url, range, false);
}
bool ProbeAgent::head_ok(std::string_view url) const { return impl_->exchange_ok(url, std::nullopt, true); }
std::chrono::milliseconds ProbeAgent::timeout() const noexcept { return impl_->timeout; }

ProbeAgent build_agent() { return ProbeAgent(probe_timeout_setting()); }

// Asks for the index when there is one, otherwise for the GRIB file. NOMADS gets a GET for one
// byte, other hosts a HEAD.
bool availability_probe_ok(const ProbeAgent& agent, const ResolvedUrl& url, const ArchiveSettings& settings) {
    constexpr std::string_view kFirstByte = "bytes=0-0";
    if (url.source == SourceId::Nomads) return agent.get_ok(url.grib_url, kFirstByte);
    const std::string& target = url.idx_url ? *url.idx_url : url.grib_url;
    // An entry of another source may still point at a NOMADS address, so the address is checked
    // too.
    if (settings.is_nomads_url(target)) return agent.get_ok(target, kFirstByte);
    return agent.head_ok(target);
}

bool availability_probe_ok(const ProbeAgent& agent, const ResolvedUrl& url) {
    return availability_probe_ok(agent, url, archive_settings());
}

// Takes agent and settings as arguments, so a caller can choose both; the functions below pass the
// process-wide ones.
Result<LatestAvailableRun, ModelError> search_latest_available_run(const ProbeAgent& agent,
                                                                   const ArchiveSettings& settings, ModelId model,
                                                                   std::optional<SourceId> source,
                                                                   std::string_view date,
                                                                   const std::vector<std::string>& products,
                                                                   std::uint16_t forecast_hour) {
    const ModelCatalogEntry& row = catalog_entry(model);
    const auto none = vorlant_base::fail(ModelError::NoAvailableRun{model});

    std::vector<SourceId> sources;
    for (const ModelSourceEntry& entry : row.sources) {
        // Without a requested source all catalog sources stay, in catalog order, which is also
        // their order of preference within a cycle.
        if (!source || entry.source == *source) sources.push_back(entry.source);
    }
    if (sources.empty()) return none;

    std::vector<std::string> wanted;
    for (const std::string& p : products) {
        // Drops repeated products but keeps their order, so none is probed twice for the same run
        // and source.
        if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) wanted.push_back(p);
    }
    if (wanted.empty()) wanted.emplace_back(row.default_product);

    // An hour that no run of the model has is refused naming the hours of
    // its longest run, before anything is asked: probing every run would
    // find none.
    std::optional<ModelError> refusal;
    std::size_t longest = 0;
    for (const std::uint8_t hour : row.cycle_hours) {
        auto why = run_hour_refusal(model, hour, forecast_hour);
        if (!why) {
            refusal.reset();
            break;
        }
        // Keeps the refusal of the cycle with the most hours: with 18, 48 and 18 hours, the one
        // for 48 wins. On a tie the earlier cycle stays.
        if (const std::size_t n = supported_forecast_hours(model, hour).size(); !refusal || n > longest) {
            refusal = std::move(why);
            longest = n;
        }
    }
    if (refusal) return vorlant_base::fail(*std::move(refusal));

    for (const std::string& day : cycle_date_rollback_candidates(date)) {
        // Walks the catalog's cycle hours from the last to the first within each day.
        for (auto hour = row.cycle_hours.rbegin(); hour != row.cycle_hours.rend(); ++hour) {
            const auto hours = supported_forecast_hours(model, *hour);
            // Cycles can differ in length, so one that does not reach the hour is skipped without
            // a request.
            if (std::find(hours.begin(), hours.end(), forecast_hour) == hours.end()) continue;
            auto cycle = CycleSpec::make(day, *hour);
            if (!cycle) continue;
            for (SourceId candidate : sources) {
                // All products must come from the same source; two sources that each hold half of
                // them do not make a run.
                const bool accepted = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& product) {
                    const auto urls = resolve_urls({model, *cycle, forecast_hour, product}, settings);
                    if (!urls) return false;
                    // One answering address is enough for a product, and any_of stops asking
                    // there.
                    return std::any_of(urls->begin(), urls->end(), [&](const ResolvedUrl& u) {
                        return u.source == candidate && availability_probe_ok(agent, u, settings);
                    });
                });
                if (accepted) return LatestAvailableRun{model, *cycle, candidate};
            }
        }
    }
    return none;
}

Result<LatestAvailableRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date, const std::vector<std::string>& products,
    std::uint16_t forecast_hour) {
    const ProbeAgent agent = build_agent();
    return search_latest_available_run(agent, archive_settings(), model, source, date, products, forecast_hour);
}

Result<LatestAvailableRun, ModelError> latest_available_run_at_forecast_hour(ModelId model,
                                                                             std::optional<SourceId> source,
                                                                             std::string_view date,
                                                                             std::uint16_t forecast_hour) {
    // The empty product list makes the search use the model's default product.
    return latest_available_run_for_products_at_forecast_hour(model, source, date, {}, forecast_hour);
}

Result<LatestAvailableRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                            std::string_view date) {
    return latest_available_run_at_forecast_hour(model, source, date, 0);
}

}  // namespace vorlant_models
