#pragma once
// Groups: member listing for old-style (symbol table) and new-style (link
// messages, compact or dense) groups, hard and soft links, classification
// of members, and attributes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heddle/attribute_api.hpp"
#include "heddle/dataset.hpp"
#include "heddle/error.hpp"
#include "heddle/file.hpp"

namespace heddle::group {

struct ChildEntry {
    std::string name;
    std::uint64_t address = 0;
    friend bool operator==(const ChildEntry&, const ChildEntry&) = default;
};

// Soft links resolve through at most this many nested levels (depths 0 to 15).
inline constexpr std::uint32_t kSoftLinkDepthLimit = 16;

class Group {
public:
    // The member name it was reached by ("/" for the root group).
    std::string name;
    std::shared_ptr<FileContext> context;
    std::uint64_t address = 0;
    // Absolute soft-link paths start here.
    std::uint64_t root_address = 0;

    // The member group of that name.
    [[nodiscard]] Result<Group> group(std::string_view member) const;
    [[nodiscard]] Result<std::vector<attribute_api::Attribute>> attributes() const;
    [[nodiscard]] Result<attribute_api::Attribute> attribute(std::string_view attribute_name) const;
    // The member dataset of that name (never through the path cache).
    [[nodiscard]] Result<dataset::Dataset> dataset(std::string_view member) const;
    // The member groups and datasets, in listing order.
    [[nodiscard]] Result<std::pair<std::vector<Group>, std::vector<dataset::Dataset>>> resolve_member_objects() const;

    // The members: hard links, and soft links that resolve; external links
    // are never followed.
    [[nodiscard]] Result<std::vector<ChildEntry>> members() const { return resolve_children_with_link_depth(0); }
    [[nodiscard]] Result<std::vector<ChildEntry>> resolve_children_with_link_depth(std::uint32_t depth) const;
    [[nodiscard]] Result<std::uint64_t> resolve_soft_link_depth(std::string_view path, std::uint32_t depth) const;

    // Whether the object at `address` is a group: the first layout message
    // says no, the first link, link-info, group-info or symbol-table message
    // says yes; none of them says yes.
    [[nodiscard]] static Result<bool> is_group_at(const FileContext& context, std::uint64_t address);
    // The member as a dataset; absent whenever it cannot be opened as one.
    [[nodiscard]] static std::optional<dataset::Dataset> try_open_child_dataset(
        const std::shared_ptr<FileContext>& context, const ChildEntry& entry);
};

}  // namespace heddle::group
