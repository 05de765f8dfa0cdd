/*
 * Finds the HDF5 superblock and decodes it into the addresses and field widths that the rest of
 * the parsing needs. The signature is located first, then one cursor reads the fields in file
 * order, so dropping or moving a read shifts all those after it. Versions 0 and 1 describe the
 * root group by a symbol table entry; versions 2 and 3 give the address of its object header and
 * end with a checksum.
 */
#include "heddle/superblock.hpp"

#include <algorithm>

#include "heddle/checksum.hpp"
#include "heddle/io.hpp"

namespace heddle::superblock {

using vorlant_base::fail;

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};

Result<bool> signature_at(const storage::Storage& storage, std::uint64_t offset) {
    const auto buf = VORLANT_TRY(storage.read_range(offset, 8));
    const auto b = buf.deref();
    return std::equal(b.begin(), b.end(), kSignature);
}

Result<std::uint64_t> find_signature(const storage::Storage& storage) {
    const std::uint64_t len = storage.len();
    if (len >= 8 && VORLANT_TRY(signature_at(storage, 0))) return std::uint64_t{0};
    // 520 is 512 + 8, the shortest file that can hold a signature at the next place to look. It
    // also keeps len - 8 below from wrapping.
    if (len < 520) return fail(Error(Error::InvalidMagic{}));
    // Tries 512, 1024, 2048 and so on, the places where HDF5 allows a superblock to follow a user
    // block.
    for (std::uint64_t offset = 512; offset <= len - 8; offset *= 2) {
        if (VORLANT_TRY(signature_at(storage, offset))) return offset;
        // Doubling past this point would wrap to 0, which passes the loop test for ever.
        if (offset > UINT64_MAX / 2) break;
    }
    return fail(Error(Error::InvalidMagic{}));
}

}  // namespace

Result<Superblock> Superblock::parse_from_storage(const storage::Storage& storage) {
    const std::uint64_t start = VORLANT_TRY(find_signature(storage));
    const std::uint64_t len = storage.len();
    // Reads at most 256 bytes, and fewer near the end of the file. Version 1 with 8-byte offsets
    // takes 100, and a superblock cut short fails in the cursor.
    const auto buf = VORLANT_TRY(storage.read_range(start, std::min<std::uint64_t>(len - start, 256)));
    io::Cursor c(buf.deref());
    VORLANT_TRY(c.skip(8));
    Superblock sb;
    sb.signature_offset = start;
    sb.version = VORLANT_TRY(c.read_u8());
    if (sb.version == 0 || sb.version == 1) {
        VORLANT_TRY(c.skip(4));  // free-space, root entry, reserved, shared header versions
        sb.offset_size = VORLANT_TRY(c.read_u8());
        sb.length_size = VORLANT_TRY(c.read_u8());
        VORLANT_TRY(c.skip(1));
        sb.group_leaf_node_k = VORLANT_TRY(c.read_u16_le());
        sb.group_internal_node_k = VORLANT_TRY(c.read_u16_le());
        sb.consistency_flags = VORLANT_TRY(c.read_u32_le());
        if (sb.version == 1) {
            sb.indexed_storage_k = VORLANT_TRY(c.read_u16_le());
            VORLANT_TRY(c.skip(2));
        }
        sb.base_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.free_space_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.end_of_file_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.driver_info_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.root_symbol_table_entry = VORLANT_TRY(symbol_table::SymbolTableEntry::parse(c, sb.offset_size));
        return sb;
    }
    if (sb.version == 2 || sb.version == 3) {
        sb.offset_size = VORLANT_TRY(c.read_u8());
        sb.length_size = VORLANT_TRY(c.read_u8());
        sb.consistency_flags = VORLANT_TRY(c.read_u8());
        sb.base_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        const std::uint64_t extension = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.end_of_file_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        sb.root_object_header_address = VORLANT_TRY(c.read_offset(sb.offset_size));
        // The checksum covers everything before itself, signature included, so the position is
        // taken before the stored value is read.
        const std::size_t checked = c.pos;
        const std::uint32_t stored = VORLANT_TRY(c.read_u32_le());
        const std::uint32_t computed = checksum::jenkins_lookup3(c.data.first(checked));
        if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
        // An undefined address means there is no extension, and the field stays unset.
        if (!io::is_undefined_address(extension, sb.offset_size)) sb.superblock_extension_address = extension;
        // This layout has neither address, so both get the all-ones value that HDF5 uses for an
        // undefined one.
        sb.free_space_address = UINT64_MAX;
        sb.driver_info_address = UINT64_MAX;
        return sb;
    }
    return fail(Error(Error::UnsupportedSuperblockVersion{sb.version}));
}

}  // namespace heddle::superblock
