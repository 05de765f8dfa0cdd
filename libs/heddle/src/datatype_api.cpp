/*
 * Works out how many bytes one element of a datatype occupies, by visiting the variant it holds.
 * Arrays and enums recurse into their base type until a kind that carries its own size is reached.
 */
#include "heddle/datatype_api.hpp"

#include "vorlant_base/overload.hpp"

namespace heddle::datatype_api {

using namespace messages::datatype;

std::uint64_t dtype_element_size(const Datatype& datatype) noexcept {
    return std::visit(vorlant_base::Overload{
                          [](const FixedPoint& t) -> std::uint64_t { return t.size; },
                          [](const FloatingPoint& t) -> std::uint64_t { return t.size; },
                          [](const Reference& t) -> std::uint64_t { return t.size; },
                          [](const Bitfield& t) -> std::uint64_t { return t.size; },
                          [](const String& t) -> std::uint64_t { return t.size.is_fixed() ? t.size.fixed : 16; },
                          [](const Compound& t) -> std::uint64_t { return t.size; },
                          [](const Opaque& t) -> std::uint64_t { return t.size; },
                          [](const Array& t) -> std::uint64_t {
                              // The base type must be non-null: it is dereferenced without a test,
                              // here and for enums.
                              std::uint64_t n = dtype_element_size(*t.base);
                              // The product saturates at UINT64_MAX instead of wrapping, so a huge
                              // array can't come out small. Dims {3, 4} over a 4-byte base give
                              // 48; a zero dimension gives 0 and is tested first to keep it out of
                              // the division.
                              for (const auto d : t.dims) n = (d != 0 && n > UINT64_MAX / d) ? UINT64_MAX : n * d;
                              return n;
                          },
                          [](const Enum& t) -> std::uint64_t { return dtype_element_size(*t.base); },
                          // The descriptor's stored size: 4 + offset width + 4.
                          [](const VarLen& t) -> std::uint64_t { return t.size != 0 ? t.size : 16; },
                      },
                      datatype.value);
}

}  // namespace heddle::datatype_api
