#pragma once
// Shared between the plain and the cached fetch.

#include <span>
#include <string>
#include <vector>

#include "kelvane_core/download/idx.hpp"
#include "vorlant_io/fetch.hpp"

namespace vorlant_io::detail {

// "all sources failed for {model} f{hour:03}: {failures joined by " | "}"
// (with no failure, "{source}: model {model} has no {source} source"),
// followed by "; {note}" for each archive-address setting that the
// candidates' sources do not go to (vorlant_models::unused_archive_settings).
[[nodiscard]] std::string all_sources_failed(const FetchRequest& request, const std::vector<std::string>& failures,
                                             std::span<const ResolvedUrl> urls);

// The byte ranges of the messages that `patterns` select in an inventory's
// entries (sub-messages sharing an offset once), merged where they touch, in
// file order; none when the patterns select nothing.
[[nodiscard]] std::vector<kelvane_core::download::idx::ByteRange> chosen_ranges(
    const std::vector<kelvane_core::download::idx::IdxEntry>& entries, const std::vector<std::string>& patterns);

// What one source delivered: the bytes, and the ranges they were cut by.
struct Delivered {
    std::vector<std::uint8_t> bytes;
    std::optional<FetchedRanges> ranges;
};

// try_fetch_one with the ranges it cut.
[[nodiscard]] Result<Delivered, std::string> fetch_one(const DownloadClient& client, const ResolvedUrl& url,
                                                       const std::vector<std::string>& patterns);

// fetch_one, its answer taken only when it is the model file the request
// asked for (model_file_check.hpp): other bytes fail the source with "{url}
// did not answer with the file asked for: {why}", so that they are neither
// stored nor used and the next source is tried.
[[nodiscard]] Result<Delivered, std::string> fetch_model_file(const DownloadClient& client, const ResolvedUrl& url,
                                                              const FetchRequest& request);

}  // namespace vorlant_io::detail
