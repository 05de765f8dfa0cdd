/*
 * Opens datasets by path or by group member and builds their handles from object header messages.
 * Hdf5File::dataset normalizes the path, tries the file's template cache, and otherwise walks the
 * groups down to Group::dataset, which parses the header through open_child_dataset. The result is
 * stored as a template, from which later opens of the path make handles without parsing again.
 * Handles of one path share their chunk index and raw data caches through shared pointers held in
 * the template. The template cache has its own mutex, which is not held during the walk.
 */
#include "heddle/dataset.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "guard.hpp"
#include "heddle/group.hpp"
#include "heddle/local_heap.hpp"
#include "vorlant_base/fnv.hpp"

namespace heddle::dataset {

using messages::HdfMessage;
using vorlant_base::fail;

std::size_t ChunkEntryCacheKeyHash::operator()(const ChunkEntryCacheKey& key) const noexcept {
    vorlant_base::Fnv1a64 h;
    h.add_le(key.index_address, 8);
    // The length marks where the first list ends; without it {1, 2} with {3} would feed the same
    // values as {1} with {2, 3}.
    h.add_le(key.first_chunk.size(), 8);
    for (const auto v : key.first_chunk) h.add_le(v, 8);
    for (const auto v : key.last_chunk) h.add_le(v, 8);
    return static_cast<std::size_t>(h.value());
}

attribute_api::Attribute attribute_from_message_storage(const messages::AttributeMessage& message,
                                                        const FileContext& context) {
    return attribute_api::attribute_from_message(message, *context.storage, context.offset_size(),
                                                 context.length_size());
}

std::vector<attribute_api::Attribute> Dataset::attributes() const {
    std::vector<attribute_api::Attribute> out;
    out.reserve(attribute_messages.size());
    for (const auto& m : attribute_messages) out.push_back(attribute_from_message_storage(m, *context));
    return out;
}

// Leaves out the context and what from_template takes from it, the chunk cache and the filter
// registry. Templates are stored inside the context, so one that owned the context would keep it
// alive in a cycle. The initializers go by position and must follow the field order of
// DatasetTemplate.
DatasetTemplate Dataset::to_template() const {
    return DatasetTemplate{name,        dataspace,         attribute_messages, filter_pipeline,
                           layout,      fill_value,        fill_value_defined, fill_time,
                           datatype,    chunk_entry_cache, chunk_entries,      raw_data_cache,
                           address,     external_files};
}

Dataset Dataset::from_template(const DatasetTemplate& t, const std::shared_ptr<FileContext>& context) {
    Dataset d;
    d.name = t.name;
    d.dataspace = t.dataspace;
    d.attribute_messages = t.attributes;
    d.filter_pipeline = t.filter_pipeline;
    d.layout = t.layout;
    d.fill_value = t.fill_value;
    d.fill_value_defined = t.fill_value_defined;
    d.fill_time = t.fill_time;
    d.datatype = t.datatype;
    d.context = context;
    d.chunk_cache = context->chunk_cache;
    // Copies of shared pointers: what one handle loads into these caches is seen by the others
    // made from the same template.
    d.chunk_entry_cache = t.chunk_entry_cache;
    d.chunk_entries = t.chunk_entries;
    d.raw_data_cache = t.raw_data_cache;
    d.filter_registry = context->filter_registry;
    d.address = t.address;
    d.external_files = t.external_files;
    return d;
}

// Succeeds only for a dataset without an external file list. Otherwise it fails and names the
// files, so it has to run before raw data is read from this file.
Result<void> Dataset::check_raw_data_here() const {
    if (!external_files) return {};
    // The names live in a local heap; an unreadable one is still refused.
    std::string names;
    // The result is kept, not propagated, so that a broken heap becomes text in the message and
    // does not replace the external storage error.
    const auto heap = local_heap::LocalHeap::parse_at_storage(*context->storage, external_files->heap_address,
                                                              context->offset_size(), context->length_size());
    for (const auto& slot : external_files->slots) {
        if (!names.empty()) names += ", ";
        auto name = heap ? local_heap::LocalHeap::get_string_storage(*heap, slot.name_offset, *context->storage)
                         : Result<std::string>(std::unexpected(heap.error()));
        names += name ? fmt::format("\"{}\"", *name) : fmt::format("(unreadable name: {})", name.error().message());
    }
    return fail(Error(Error::Other{fmt::format(
        "raw data stored in external file {}: external storage is not supported (external files are never opened)",
        names.empty() ? std::string("(none listed)") : names)}));
}

}  // namespace heddle::dataset

namespace heddle::group {

using messages::HdfMessage;
using vorlant_base::fail;

namespace {

// Opens a member as a dataset, or says why it cannot be one.
Result<dataset::Dataset> open_child_dataset(const std::shared_ptr<FileContext>& ctx, const ChildEntry& entry) {
    const auto header = VORLANT_TRY(ctx->get_or_parse_header(entry.address));
    dataset::Dataset d;
    d.name = entry.name;
    d.attribute_messages = VORLANT_TRY(attribute_api::collect_attribute_messages_storage(
        header->messages, *ctx->storage, ctx->offset_size(), ctx->length_size()));
    // These point into the messages of header, which stays held until the values are copied into
    // d. If a kind of message occurs twice, the last one wins.
    const messages::dataspace::DataspaceMessage* space = nullptr;
    const messages::datatype::Datatype* type = nullptr;
    const messages::FillValueMessage* fill = nullptr;
    const messages::DataLayout* layout = nullptr;
    const messages::FilterPipelineMessage* pipeline = nullptr;
    for (const auto& m : header->messages) {
        if (const auto* e = m.get_if<messages::ExternalFilesMessage>()) d.external_files = *e;
        if (const auto* x = m.get_if<messages::dataspace::DataspaceMessage>()) space = x;
        else if (const auto* t = m.get_if<messages::datatype::Datatype>()) type = t;
        else if (const auto* f = m.get_if<messages::FillValueMessage>()) fill = f;
        else if (const auto* l = m.get_if<messages::DataLayout>()) layout = l;
        else if (const auto* p = m.get_if<messages::FilterPipelineMessage>()) pipeline = p;
    }
    // Group::dataset recognizes an object that is no dataset by the prefix "dataset missing " of
    // these three messages, so their wording must keep it.
    if (space == nullptr) return fail(Error::invalid_data("dataset missing dataspace"));
    if (type == nullptr) return fail(Error::invalid_data("dataset missing datatype"));
    if (layout == nullptr) return fail(Error::invalid_data("dataset missing data layout"));
    d.dataspace = *space;
    d.datatype = *type;
    d.layout = *layout;
    if (pipeline != nullptr) d.filter_pipeline = *pipeline;
    if (auto* chunked = std::get_if<messages::layout::Chunked>(&d.layout)) {
        // A chunked layout can list one extent more than the rank, the last being the element
        // size. For rank 2, {100, 50, 4} becomes {100, 50}, and 4 is used as the element size
        // unless the layout already has one.
        if (chunked->dims.size() == d.dataspace.dims.size() + 1) {
            const std::uint32_t dropped = chunked->dims.back();
            chunked->dims.pop_back();
            if (chunked->element_size == 0) chunked->element_size = dropped;
        }
        // A zero extent would divide the chunk grid by zero.
        for (std::size_t i = 0; i < chunked->dims.size(); ++i) {
            if (chunked->dims[i] == 0) return fail(Error::invalid_data(fmt::format("chunk extent of dimension {} is zero", i)));
        }
    }
    // A fill value message without a value counts as absent, and the "_FillValue" attribute is
    // tried in its place.
    if (fill != nullptr && fill->value) {
        d.fill_value = fill->value;
        d.fill_value_defined = fill->defined;
        d.fill_time = fill->write_time;
    } else {
        for (const auto& a : d.attribute_messages) {
            if (a.name != "_FillValue") continue;
            const auto& s = a.dataspace;
            bool single = false;
            if (s.dims.empty()) {
                single = s.kind == messages::dataspace::DataspaceKind::Scalar;
            } else {
                std::uint64_t n = 1;
                // Saturates, so that a product that wraps around cannot come out as 1. Extents {1,
                // 1} pass as a single element, while a zero extent gives 0 and does not.
                for (const auto v : s.dims) n = (v != 0 && n > UINT64_MAX / v) ? UINT64_MAX : n * v;
                single = n == 1;
            }
            // An attribute with several elements cannot serve as one fill value, so the search
            // goes on.
            if (!single) continue;
            d.fill_value = a.raw_data;
            d.fill_value_defined = !a.raw_data.empty();
            d.fill_time = 0;
            break;
        }
    }
    d.context = ctx;
    d.chunk_cache = ctx->chunk_cache;
    d.filter_registry = ctx->filter_registry;
    // Each parse starts with empty caches; they become common to later handles once
    // Hdf5File::dataset stores the template.
    d.chunk_entry_cache = std::make_shared<dataset::ChunkEntryCache>();
    d.chunk_entries = std::make_shared<OnceCell<dataset::ChunkList>>();
    d.raw_data_cache = std::make_shared<OnceCell<std::vector<std::uint8_t>>>();
    d.address = entry.address;
    return d;
}

}  // namespace

// Reduces parse errors and exhausted memory alike to an empty result, for callers that only sort
// members. Group::dataset calls open_child_dataset directly because it needs the reason.
std::optional<dataset::Dataset> Group::try_open_child_dataset(const std::shared_ptr<FileContext>& context,
                                                              const ChildEntry& entry) {
    try {
        auto d = open_child_dataset(context, entry);
        if (!d) return std::nullopt;
        return std::move(*d);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

Result<dataset::Dataset> Group::dataset(std::string_view member) const {
    return guarded([&]() -> Result<dataset::Dataset> {
        const auto members = VORLANT_TRY(resolve_children_with_link_depth(0));
        const auto it =
            std::find_if(members.begin(), members.end(), [&](const ChildEntry& e) { return e.name == member; });
        if (it != members.end()) {
            auto d = open_child_dataset(context, *it);
            if (d) return std::move(*d);
            // A member whose header cannot be read, or that holds what this
            // reader does not support, says so; only a member that is no
            // dataset (a group, a named datatype) is "not found".
            const auto* invalid = d.error().get_if<Error::InvalidData>();
            const bool no_dataset = invalid != nullptr && invalid->description.starts_with("dataset missing ");
            auto is_group = is_group_at(*context, it->address);
            // A plain group usually fails with a "dataset missing" message and ends as not found.
            // A dataset with an unreadable layout keeps its own error, also when the group check
            // itself fails.
            if (!no_dataset && !(is_group && *is_group)) return fail(std::move(d).error());
        }
        return fail(Error(Error::DatasetNotFound{std::string(member)}));
    });
}

// Sorts the direct members into groups and datasets, with the group check first. A member that is
// readable but is neither, such as a named datatype, is left out of both lists.
Result<std::pair<std::vector<Group>, std::vector<dataset::Dataset>>> Group::resolve_member_objects() const {
    using Out = std::pair<std::vector<Group>, std::vector<dataset::Dataset>>;
    return guarded([&]() -> Result<Out> {
        const auto members = VORLANT_TRY(resolve_children_with_link_depth(0));
        Out out;
        for (const auto& m : members) {
            auto is_group = is_group_at(*context, m.address);
            if (is_group && *is_group) {
                out.first.push_back(Group{m.name, context, m.address, root_address});
                continue;
            }
            if (auto d = try_open_child_dataset(context, m)) {
                out.second.push_back(std::move(*d));
            } else if (!is_group) {
                // Classification failed and it is no dataset either.
                out.first.push_back(Group{m.name, context, m.address, root_address});
            }
        }
        return out;
    });
}

}  // namespace heddle::group

namespace heddle {

using vorlant_base::fail;

Result<dataset::Dataset> Hdf5File::dataset(std::string_view path) const {
    return guarded([&]() -> Result<dataset::Dataset> {
        std::vector<std::string_view> pieces;
        // Empty pieces are dropped, so "/a//b/" yields "a" and "b". Where no slash is left, the
        // minimum turns npos into the path's end and the loop stops.
        for (std::size_t i = 0; i < path.size();) {
            const std::size_t j = std::min(path.find('/', i), path.size());
            if (j > i) pieces.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        if (pieces.empty()) {
            return fail(Error::with_context(Error(Error::DatasetNotFound{std::string(path)}), path));
        }
        // Rebuilt from the pieces so that different spellings share one cache entry: "a/b" and
        // "/a//b/" both become "/a/b".
        std::string key;
        for (const auto p : pieces) {
            key += '/';
            key += p;
        }
        auto& cache = context->dataset_cache;
        {
            // Held for the lookup only; the walk below reads the file and would block other opens.
            std::lock_guard lock(cache.mutex);
            if (const auto it = cache.map.find(key); it != cache.map.end()) {
                return dataset::Dataset::from_template(*it->second, context);
            }
        }
        auto current = VORLANT_TRY(root_group());
        // Every piece but the last must name a group; for a single piece the loop does not run and
        // the root group is searched.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto next = current.group(pieces[i]);
            // Errors carry the whole path that was asked for, not just the piece that failed.
            if (!next) return fail(Error::with_context(std::move(next).error(), path));
            current = std::move(*next);
        }
        auto opened = current.dataset(pieces.back());
        if (!opened) return fail(Error::with_context(std::move(opened).error(), path));
        // Shares the cache pointers of opened, so the handle returned below and those made later
        // from the template use the same caches.
        auto made = std::make_shared<const dataset::DatasetTemplate>(opened->to_template());
        std::lock_guard lock(cache.mutex);
        // Two callers that open the same path at once both walk; the first
        // template stored wins and the later caller's handle is made from
        // it, so that every handle of the path shares one set of caches.
        const auto [it, inserted] = cache.map.emplace(std::move(key), made);
        if (!inserted) return dataset::Dataset::from_template(*it->second, context);
        return std::move(*opened);
    });
}

}  // namespace heddle
