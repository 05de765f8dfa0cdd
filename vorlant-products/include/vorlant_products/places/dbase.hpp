#pragma once
// dBASE III attribute tables (.dbf) as shapefiles carry them beside their
// shapes. The table comes from directories users point at, so every count
// and offset of the header is checked against the file: a damaged table
// gives fewer records or none, never a read past the data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlant_products::named_geometry {

// One field of a record: its dBASE type letter and its text. A character
// field's text ends at its first NUL byte (none when that is the first byte,
// a null value) and is kept as read when it is valid UTF-8, read as Latin-1
// otherwise; other types keep their bytes as stored.
struct AttributeField {
    std::string name;
    char type = 'C';
    std::optional<std::string> text;
};

struct AttributeRecord {
    std::vector<AttributeField> fields;

    // The field of that name (exact bytes), or null.
    [[nodiscard]] const AttributeField* field(std::string_view name) const noexcept;
};

struct DbaseFieldDescriptor {
    std::string name;
    char type = 'C';
    std::uint8_t length = 0;
    std::size_t offset = 0;  // within the record, after the deletion flag
};

struct DbaseTable {
    std::vector<DbaseFieldDescriptor> fields;
    // One entry per record the file holds in full, in file order (at most
    // the count the header declares); none for a record marked deleted.
    std::vector<std::optional<AttributeRecord>> records;
};

// None when the file cannot be read or its header and field descriptors do
// not fit the file.
[[nodiscard]] std::optional<DbaseTable> read_dbase_table(const std::filesystem::path& path);

}  // namespace vorlant_products::named_geometry
