/*
 * Loads a dBASE attribute table into memory. The whole file is read first, the header is checked,
 * the field descriptors become names, types, lengths and offsets, and those offsets then cut each
 * record into values. An unreadable file or a layout that contradicts itself gives nullopt, while
 * a file cut short still yields the records it holds in full. Character values come out as UTF-8;
 * other types keep their raw bytes.
 */
#include "vorlant_products/places/dbase.hpp"

#include <fstream>

#include "vorlant_base/text.hpp"

namespace vorlant_products::named_geometry {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kDescriptorBytes = 32;
constexpr std::uint8_t kHeaderTerminator = 0x0D;
constexpr std::uint8_t kDeletedFlag = '*';
// An attribute table of several gigabytes is not one; refuse before reading.
constexpr std::uintmax_t kMaxTableBytes = std::uintmax_t{1} << 30;

// Builds the number byte by byte, lowest first, so neither the host's byte order nor the alignment
// of p matters. Four bytes must be readable: 10 02 00 00 gives 528.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const std::size_t n = vorlant_base::decode_utf8(s, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Tables written with a single-byte code page: each byte is its Latin-1
// character.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // 0x80 to 0xFF need two bytes, the top two bits in the lead byte and the low six in
            // the second: 0xE9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A value that begins with NUL counts as absent; otherwise the text ends at the first NUL.
// Trailing spaces are kept. Latin-1 is the fallback because it accepts any byte, so UTF-8 has to
// be tried first.
std::optional<std::string> character_value(std::string_view raw) {
    const std::size_t nul = raw.find('\0');
    if (nul == 0) return std::nullopt;
    if (nul != std::string_view::npos) raw = raw.substr(0, nul);
    return valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw);
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxTableBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    // A short read puts the stream in a failed state, so a file that shrank after its size was
    // taken is refused rather than padded with zeros.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

}  // namespace

// The pointer refers into this record's own fields and is valid only while they are unchanged.
// With duplicate names the first one wins.
const AttributeField* AttributeRecord::field(std::string_view name) const noexcept {
    for (const AttributeField& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::optional<DbaseTable> read_dbase_table(const fs::path& path) {
    const auto file = read_file(path);
    if (!file || file->size() < kHeaderBytes) return std::nullopt;
    const std::vector<std::uint8_t>& bytes = *file;
    const std::size_t declared_records = le32(bytes.data() + 4);
    const std::size_t header_length = le16(bytes.data() + 8);
    const std::size_t record_length = le16(bytes.data() + 10);
    // The record count further down relies on this: a header longer than the file would make its
    // subtraction wrap, and a zero record length would divide by zero.
    if (header_length < kHeaderBytes || header_length > bytes.size() || record_length == 0) return std::nullopt;

    // Field descriptors up to the terminator or the end of the header; each
    // field must lie inside the record after its deletion flag.
    DbaseTable table;
    std::size_t offset = 1;
    for (std::size_t pos = kHeaderBytes; pos + kDescriptorBytes <= header_length && bytes[pos] != kHeaderTerminator;
         pos += kDescriptorBytes) {
        const std::uint8_t* d = bytes.data() + pos;
        std::string name(reinterpret_cast<const char*>(d), 11);
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        const std::uint8_t length = d[16];
        if (offset + length > record_length) return std::nullopt;
        table.fields.push_back({std::move(name), static_cast<char>(d[11]), length, offset});
        offset += length;
    }

    // Records the file holds in full; a truncated table has fewer.
    const std::size_t available = (bytes.size() - header_length) / record_length;
    // With 100 declared records of 50 bytes and 2020 bytes after the header, 40 are read.
    const std::size_t count = std::min(declared_records, available);
    table.records.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* rec = bytes.data() + header_length + r * record_length;
        if (rec[0] == kDeletedFlag) {
            // A deleted record keeps an empty slot, so an index into records is still the record's
            // position in the file.
            table.records.emplace_back(std::nullopt);
            continue;
        }
        AttributeRecord record;
        record.fields.reserve(table.fields.size());
        for (const DbaseFieldDescriptor& f : table.fields) {
            const std::string_view raw(reinterpret_cast<const char*>(rec + f.offset), f.length);
            record.fields.push_back({f.name, f.type, f.type == 'C' ? character_value(raw) : std::optional<std::string>(std::string(raw))});
        }
        table.records.emplace_back(std::move(record));
    }
    return table;
}

}  // namespace vorlant_products::named_geometry
