/*
 * Lists the members of an HDF5 group, resolves soft links, tells groups from datasets and reads a
 * group's attributes. A listing starts from the object header: a symbol table message leads
 * through a B-tree and a local heap, while link messages and a fractal heap serve the newer
 * layout. Listing and link resolution call each other, since a soft link is resolved by listing
 * the groups on its path one level deeper, and the depth limit is what ends a cycle. A lister
 * lives for one public call, and its remembered listings go with it.
 */
#include "heddle/group.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "guard.hpp"
#include "heddle/btree_v1.hpp"
#include "heddle/btree_v2.hpp"
#include "heddle/fractal_heap.hpp"
#include "heddle/local_heap.hpp"
#include "heddle/messages/link.hpp"
#include "heddle/symbol_table.hpp"

namespace heddle::group {

using messages::HdfMessage;
using vorlant_base::fail;

namespace {

using Listing = std::vector<ChildEntry>;

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The pieces are
// views into the path and hold only as long as its characters do.
std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j > i) pieces.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return pieces;
}

Error not_a_group(std::string_view name) {
    return Error(Error::GroupNotFound{fmt::format("'{}' is a dataset, not a group", name)});
}

// Appends the dense entries to the listing, except those whose name and
// address an entry before them already has. Entries are sorted by address
// (names compared only where addresses are equal), so that a large group
// costs one sort rather than a set of strings.
void append_unlisted(Listing& out, Listing dense) {
    const std::size_t compact = out.size();
    // Pairs of address and position, with the dense entries numbered after the compact ones.
    // Sorting the pairs keeps list order within a run of equal addresses, so "before" in the
    // sorted run means "before" in the combined listing.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(compact + dense.size());
    for (std::size_t i = 0; i < compact; ++i) order.emplace_back(out[i].address, i);
    for (std::size_t j = 0; j < dense.size(); ++j) order.emplace_back(dense[j].address, compact + j);
    std::sort(order.begin(), order.end());
    auto name_of = [&](std::size_t k) -> const std::string& { return k < compact ? out[k].name : dense[k - compact].name; };
    std::vector<bool> repeated(dense.size(), false);
    for (std::size_t a = 0; a < order.size();) {
        std::size_t b = a + 1;
        while (b < order.size() && order[b].first == order[a].first) ++b;
        // With {a, 100} in out and {b, 100}, {a, 100} in dense, the run holds positions 0, 1 and
        // 2. Position 2 matches the name at 0, so repeated[1] is set and only b is appended.
        for (std::size_t k = a + 1; k < b; ++k) {
            // Entries already in out are not checked against one another; they serve only as
            // earlier entries to compare with.
            if (order[k].second < compact) continue;
            for (std::size_t e = a; e < k; ++e) {
                if (name_of(order[e].second) == name_of(order[k].second)) {
                    repeated[order[k].second - compact] = true;
                    break;
                }
            }
        }
        a = b;
    }
    out.reserve(compact + dense.size());
    // The names are moved out only here, after the comparisons that read them through name_of are
    // done. The dense entries that stay keep their own order.
    for (std::size_t j = 0; j < dense.size(); ++j) {
        if (!repeated[j]) out.push_back(std::move(dense[j]));
    }
}

// The names of an old-style group: its local heap's data segment is read
// once per listing and the names looked up in memory, with the errors of a
// lookup in the file.
class HeapNames {
public:
    HeapNames(const local_heap::LocalHeap& heap, const storage::Storage& storage) : heap_(heap), storage_(storage) {
        // A failed read is not reported here. It switches at() to looking up each string in the
        // file, so the error appears when a name is asked for, and a group with no entries still
        // lists.
        if (auto seg = storage.read_range(heap.data_segment_address, heap.data_segment_size)) segment_ = std::move(*seg);
        else read_failed_ = true;
    }

    Result<std::string> at(std::uint64_t offset) const {
        if (read_failed_) return local_heap::LocalHeap::get_string_storage(heap_, offset, storage_);
        // The second test refuses an offset whose file address would wrap past 64 bits, although
        // the lookup below works in memory and does not form that address.
        if (offset >= heap_.data_segment_size || offset > UINT64_MAX - heap_.data_segment_address) {
            return fail(Error(Error::OffsetOutOfBounds{offset}));
        }
        const auto bytes = segment_.deref().subspan(static_cast<std::size_t>(offset));
        const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        // The search stops at the end of the segment, so a string may not run on into the bytes
        // that follow it in the file.
        if (zero == bytes.end()) return fail(Error::invalid_data("local heap string missing null terminator"));
        const auto text = bytes.first(static_cast<std::size_t>(zero - bytes.begin()));
        if (auto why = io::utf8_error(text); !why.empty()) {
            return fail(Error::invalid_data("invalid UTF-8 in local heap string: " + why));
        }
        return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    }

private:
    // Borrowed, like the storage: both must outlive this object, because at() reads them on later
    // calls.
    const local_heap::LocalHeap& heap_;
    const storage::Storage& storage_;
    storage::StorageBuffer segment_;
    bool read_failed_ = false;
};

// The listings of one public call, remembered per (group address, depth):
// a group whose soft links point back into itself is then listed once per
// depth instead of once per link at every level.
class Lister {
public:
    Lister(const Group& origin) : ctx_(*origin.context), root_(origin.root_address) {}

    // A listing made while resolving a soft link: remembered, and shared
    // rather than copied.
    Result<std::shared_ptr<const Listing>> list(std::uint64_t address, std::uint32_t depth) {
        // Depth belongs in the key because the same group can list differently at two depths:
        // nearer the limit, soft links that resolve higher up fail and are left out.
        const auto key = std::pair{address, depth};
        if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
        auto listed = list_uncached(address, depth);
        Result<std::shared_ptr<const Listing>> result =
            listed ? Result<std::shared_ptr<const Listing>>(std::make_shared<const Listing>(std::move(*listed)))
                   : vorlant_base::fail(std::move(listed).error());
        // Failures are remembered as well, so a group that cannot be listed is tried once per
        // depth. The entry goes in after the listing is made; nested calls use a greater depth and
        // cannot ask for this key meanwhile.
        memo_.emplace(key, result);
        return result;
    }

    // The listing a public call asked for: nothing deeper asks for the same
    // group at the same depth (every nested listing is one level deeper), so
    // it is made once without being remembered.
    Result<Listing> list_once(std::uint64_t address, std::uint32_t depth) { return list_uncached(address, depth); }

    // Walks the path by listing each group on it at depth + 1 and matching names. Soft links met
    // on the way need no special step, since a listing already carries their targets' addresses.
    // For "a/b/c", a and b must be groups, while c may be any object.
    Result<std::uint64_t> resolve_soft(std::uint64_t holder, std::string_view path, std::uint32_t depth) {
        // Depth kSoftLinkDepthLimit - 1 is the last that resolves. A link x whose path is "x" goes
        // one level deeper at each try until this fails; the deepest listing then lacks x, each
        // level above does not find it, and the link is left out of the first listing too.
        if (depth > kSoftLinkDepthLimit - 1) {
            return fail(Error(Error::Other{fmt::format(
                "soft link resolution exceeded maximum depth ({}) \u2014 possible cycle at '{}'", kSoftLinkDepthLimit,
                path)}));
        }
        const auto pieces = path_pieces(path);
        // A path without names, such as "/", means the root group.
        if (pieces.empty()) return root_;
        // A leading slash starts at the root; other paths start at the group that holds the link.
        std::uint64_t current = path.starts_with('/') ? root_ : holder;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto members = VORLANT_TRY(list(current, depth + 1));
            const auto it = std::find_if(members->begin(), members->end(),
                                         [&](const ChildEntry& e) { return e.name == pieces[i]; });
            if (it == members->end()) return fail(Error(Error::GroupNotFound{std::string(pieces[i])}));
            if (!VORLANT_TRY(Group::is_group_at(ctx_, it->address))) return fail(not_a_group(pieces[i]));
            current = it->address;
        }
        const auto members = VORLANT_TRY(list(current, depth + 1));
        const auto it = std::find_if(members->begin(), members->end(),
                                     [&](const ChildEntry& e) { return e.name == pieces.back(); });
        if (it == members->end()) return fail(Error(Error::Other{fmt::format("soft link target '{}' not found", path)}));
        return it->address;
    }

private:
    Result<Listing> list_uncached(std::uint64_t address, std::uint32_t depth) {
        const auto header = VORLANT_TRY(ctx_.get_or_parse_header(address));
        // These point into the header's messages, which stay alive because the header is held
        // until the function returns.
        std::vector<const messages::LinkMessage*> links;
        const messages::LinkInfoMessage* info = nullptr;
        std::optional<Listing> old_style;
        for (const auto& m : header->messages) {
            // A symbol table message decides the layout: links gathered before it are dropped and
            // link messages after it are skipped. That is why links are only collected in this
            // loop and resolved after it, when the layout is known.
            if (const auto* st = m.get_if<messages::SymbolTable>()) {
                old_style = VORLANT_TRY(symbol_table_members(*st, address, depth));
            } else if (old_style) {
                continue;
            } else if (const auto* link = m.get_if<messages::LinkMessage>()) {
                links.push_back(link);
            } else if (const auto* li = m.get_if<messages::LinkInfoMessage>()) {
                info = li;
            }
        }
        if (old_style) return std::move(*old_style);

        Listing out;
        for (const auto* link : links) add_link(*link, address, depth, out);  // a copy: the header is shared
        // An undefined heap address means the group has no dense storage, and the compact links
        // are the whole listing.
        if (info != nullptr && !io::is_undefined_address(info->fractal_heap_address, ctx_.offset_size())) {
            Listing dense;
            VORLANT_TRY(dense_links(*info, address, depth, dense));
            append_unlisted(out, std::move(dense));
        }
        return out;
    }

    // Hard links are listed without looking at their target. A target that is neither hard nor
    // soft adds nothing to the listing.
    void add_link(messages::LinkMessage link, std::uint64_t holder, std::uint32_t depth, Listing& out) {
        if (const auto* hard = std::get_if<messages::link::Hard>(&link.target)) {
            out.push_back({std::move(link.name), hard->address});
        } else if (const auto* soft = std::get_if<messages::link::Soft>(&link.target)) {
            // A soft link that does not resolve, for whatever reason, is left
            // out of the listing.
            if (auto target = resolve_soft(holder, soft->path, depth)) out.push_back({std::move(link.name), *target});
        }
    }

    Result<Listing> symbol_table_members(const messages::SymbolTable& st, std::uint64_t holder, std::uint32_t depth) {
        const auto& storage = *ctx_.storage;
        const std::uint8_t o = ctx_.offset_size();
        const std::uint8_t l = ctx_.length_size();
        const auto heap = VORLANT_TRY(local_heap::LocalHeap::parse_at_storage(storage, st.local_heap_address, o, l));
        const auto leaves = VORLANT_TRY(
            btree_v1::collect_btree_v1_leaves_storage(storage, st.btree_address, o, l, std::nullopt, {}, std::nullopt));
        // Built once for the whole tree, so the entries of all leaves share one read of the heap
        // segment.
        const HeapNames names(heap, storage);
        Listing out;
        for (const auto& [key, node_address] : leaves) {
            const std::uint64_t head_len = 8 + 2 * std::uint64_t{o};
            const std::uint64_t len = storage.len();
            // The read is cut at the end of the file, so a node close to the end can still supply
            // the 8 bytes used here. The length becomes 0 for an address past the end, which also
            // keeps len - node_address from wrapping.
            const auto head = VORLANT_TRY(storage.read_range(
                node_address, node_address >= len ? 0 : std::min<std::uint64_t>(head_len, len - node_address)));
            io::Cursor hc(head.deref());
            const auto sig = VORLANT_TRY(hc.read_bytes(4));
            if (!std::equal(sig.begin(), sig.end(), "SNOD")) {
                return fail(Error::invalid_data(fmt::format("expected SNOD signature at offset {:#x}", node_address)));
            }
            const std::uint8_t version = VORLANT_TRY(hc.read_u8());
            if (version != 1) {
                return fail(Error::invalid_data(fmt::format("unsupported symbol table node version {}", version)));
            }
            VORLANT_TRY(hc.skip(1));
            const std::uint16_t n = VORLANT_TRY(hc.read_u16_le());
            // An entry takes two offsets and 24 more bytes: with 8-byte offsets that is 40, so a
            // node of 8 entries is 328 bytes with its 8-byte header. The count has 16 bits and the
            // product 64, so it cannot overflow.
            const auto whole = VORLANT_TRY(storage.read_range(node_address, (2 * std::uint64_t{o} + 24) * n + 8));
            io::Cursor c(whole.deref());
            const auto node = VORLANT_TRY(symbol_table::SymbolTableNode::parse(c, o));
            for (const auto& entry : node.entries) {
                // An entry name that cannot be read fails the whole listing, whereas an unreadable
                // soft link path below costs only that link.
                auto name = VORLANT_TRY(names.at(entry.link_name_offset));
                if (entry.cache_type == 2) {
                    // A soft link: no object header of its own; the scratch
                    // pad holds the heap offset of its path. Listed with its
                    // target as in a new-style group, left out when that
                    // does not resolve.
                    const std::uint32_t value = io::load_u32_le(entry.scratch_pad.data());
                    if (auto path = names.at(value)) {
                        if (auto target = resolve_soft(holder, *path, depth)) out.push_back({std::move(name), *target});
                    }
                    continue;
                }
                out.push_back({std::move(name), entry.object_header_address});
            }
        }
        return out;
    }

    // Follows the name index to heap ids and parses the heap object behind each as a link message.
    // An error in any record fails the group's listing; soft links that do not resolve are merely
    // left out by add_link.
    Result<void> dense_links(const messages::LinkInfoMessage& info, std::uint64_t holder, std::uint32_t depth,
                             Listing& out) {
        const auto& storage = *ctx_.storage;
        const std::uint8_t o = ctx_.offset_size();
        const std::uint8_t l = ctx_.length_size();
        const auto heap = VORLANT_TRY(fractal_heap::FractalHeap::parse_at_storage(storage, info.fractal_heap_address, o, l));
        VORLANT_TRY(fractal_heap::FractalHeap::check_supported(heap));
        const auto header = VORLANT_TRY(btree_v2::BTreeV2Header::parse_at_storage(storage, info.name_index_address, o, l));
        const auto records = VORLANT_TRY(btree_v2::collect_btree_v2_records_storage(storage, header, o, l, {}, std::nullopt));
        fractal_heap::HeapObjectReader objects(heap, storage, o, l);
        out.reserve(out.size() + records.size());
        for (const auto& record : records) {
            const std::vector<std::uint8_t>* id = nullptr;
            // Records of either index type carry a heap id, which is all that is needed here.
            // Other record types are passed over.
            if (const auto* r = std::get_if<btree_v2::LinkName>(&record)) id = &r->heap_id;
            else if (const auto* c = std::get_if<btree_v2::LinkCreationOrder>(&record)) id = &c->heap_id;
            if (id == nullptr) continue;
            std::span<const std::uint8_t> body = VORLANT_TRY(objects.view(*id));
            // A link message begins with its version, 1. Where that byte is found four bytes in
            // instead, the four bytes before it are skipped so that parsing starts at the version.
            if (body.size() >= 5 && body[0] != 1 && body[4] == 1) body = body.subspan(4);
            io::Cursor c(body);
            add_link(VORLANT_TRY(messages::link::parse(c, o, body.size())), holder, depth, out);
        }
        return {};
    }

    // Borrowed from the Group the lister was made from, so the lister must not outlive that
    // group's context.
    const FileContext& ctx_;
    std::uint64_t root_;
    std::map<std::pair<std::uint64_t, std::uint32_t>, Result<std::shared_ptr<const Listing>>> memo_;
};

// The header's messages with shared ones resolved (again: the cache has
// done it once; only those that did not resolve then are tried again).
Result<std::vector<HdfMessage>> resolved_messages(const FileContext& ctx, const object_header::ObjectHeader& header) {
    // Resolution rewrites the list in place, so it works on a copy and leaves the cached header as
    // it was.
    std::vector<HdfMessage> messages = header.messages;
    VORLANT_TRY(object_header::ObjectHeader::resolve_shared_messages_storage(messages, *ctx.storage, ctx.offset_size(),
                                                                            ctx.length_size()));
    return messages;
}

}  // namespace

Result<Listing> Group::resolve_children_with_link_depth(std::uint32_t depth) const {
    return guarded([&]() -> Result<Listing> {
        // A new lister for each call means that nothing remembered from one call is seen by the
        // next.
        Lister lister(*this);
        return lister.list_once(address, depth);
    });
}

Result<std::uint64_t> Group::resolve_soft_link_depth(std::string_view path, std::uint32_t depth) const {
    return guarded([&]() -> Result<std::uint64_t> {
        Lister lister(*this);
        return lister.resolve_soft(address, path, depth);
    });
}

// The first message that settles the matter wins: a data layout means a dataset, a link or symbol
// table message a group. A header with neither counts as a group.
Result<bool> Group::is_group_at(const FileContext& ctx, std::uint64_t address) {
    const auto header = VORLANT_TRY(ctx.get_or_parse_header(address));
    const bool unresolved = std::any_of(header->messages.begin(), header->messages.end(),
                                        [](const HdfMessage& m) { return m.is<messages::SharedMessage>(); });
    // Filled only when a shared message is still unresolved; otherwise the cached messages are
    // read directly. It is declared out here so that the pointer to it stays valid through the
    // loop below.
    std::vector<HdfMessage> copy;
    const std::vector<HdfMessage>* messages = &header->messages;
    if (unresolved) {
        copy = VORLANT_TRY(resolved_messages(ctx, *header));
        messages = &copy;
    }
    for (const auto& m : *messages) {
        if (m.is<messages::DataLayout>()) return false;
        if (m.is<messages::LinkMessage>() || m.is<messages::LinkInfoMessage>() || m.is<messages::GroupInfoMessage>() ||
            m.is<messages::SymbolTable>()) {
            return true;
        }
    }
    return true;
}

// Lists the members and takes the first whose name matches exactly. The name is not split at
// slashes, so this goes down one level. For a soft link the new group has the link's name and the
// target's address.
Result<Group> Group::group(std::string_view member) const {
    return guarded([&]() -> Result<Group> {
        const auto members = VORLANT_TRY(resolve_children_with_link_depth(0));
        const auto it =
            std::find_if(members.begin(), members.end(), [&](const ChildEntry& e) { return e.name == member; });
        if (it == members.end()) return fail(Error(Error::GroupNotFound{std::string(member)}));
        if (!VORLANT_TRY(is_group_at(*context, it->address))) return fail(not_a_group(member));
        // The root address is handed on so that absolute soft links below this group still start
        // from the same root.
        return Group{it->name, context, it->address, root_address};
    });
}

Result<std::vector<attribute_api::Attribute>> Group::attributes() const {
    return guarded([&]() -> Result<std::vector<attribute_api::Attribute>> {
        const auto header = VORLANT_TRY(context->get_or_parse_header(address));
        // Attributes may be held as shared messages, so these are resolved before collecting.
        const auto messages = VORLANT_TRY(resolved_messages(*context, *header));
        const auto collected = VORLANT_TRY(attribute_api::collect_attribute_messages_storage(
            messages, *context->storage, context->offset_size(), context->length_size()));
        std::vector<attribute_api::Attribute> out;
        out.reserve(collected.size());
        for (const auto& m : collected) out.push_back(dataset::attribute_from_message_storage(m, *context));
        return out;
    });
}

Result<attribute_api::Attribute> Group::attribute(std::string_view attribute_name) const {
    // Reads the whole set before searching it, so an error in collecting the attributes fails the
    // lookup even when the wanted one is readable.
    auto all = VORLANT_TRY(attributes());
    for (auto& a : all) {
        if (a.name == attribute_name) return std::move(a);
    }
    return fail(Error(Error::AttributeNotFound{std::string(attribute_name)}));
}

}  // namespace heddle::group
