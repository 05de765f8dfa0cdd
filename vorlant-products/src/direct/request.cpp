// The direct request's checks and directories.

#include "vorlant_products/direct/request.hpp"

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/atomic_file.hpp"

namespace vorlant_products::direct {

namespace {

// Accepts a name that stays a single path component: "conus" passes, while "a/b", "..", "." and an
// empty name do not. The explicit length 2 makes the NUL part of the searched set; without it the
// view would end after the slash.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// The slug is checked first, so when both are wrong the error names the slug.
Result<void, ProductsError> check_output_names(std::string_view domain_slug, std::string_view date_yyyymmdd) {
    if (!plain_file_name(domain_slug)) {
        return vorlant_base::fail(ProductsError::message(fmt::format(
            "invalid domain slug {}: expected one plain file name", vorlant_base::debug_quoted(domain_slug))));
    }
    // Length and digits are both needed: "2024-1-1" has eight characters but fails on its hyphens.
    if (date_yyyymmdd.size() != 8 || !vorlant_base::all_ascii_digits(date_yyyymmdd)) {
        return vorlant_base::fail(ProductsError::message(fmt::format("invalid run date {}: expected eight ASCII digits (YYYYMMDD)",
                                                                     vorlant_base::debug_quoted(date_yyyymmdd))));
    }
    return {};
}

Result<void, ProductsError> check_direct_request_names(const DirectBatchRequest& request) {
    return check_output_names(request.domain.slug, request.date_yyyymmdd);
}

// The names are checked before anything is created, so a bad slug or date leaves no directory
// behind. If the cache root then fails, the output directory already made stays.
Result<void, ProductsError> prepare_direct_directories(const DirectBatchRequest& request, bool with_cache_root) {
    VORLANT_TRY(check_direct_request_names(request));
    if (auto made = vorlant_io::cache::create_directories_private(request.output_dir); !made) {
        return vorlant_base::fail(ProductsError(made.error()));
    }
    if (with_cache_root) {
        if (auto made = vorlant_io::cache::create_directories_private(request.cache_root); !made) {
            return vorlant_base::fail(ProductsError(made.error()));
        }
    }
    return {};
}

}  // namespace vorlant_products::direct
