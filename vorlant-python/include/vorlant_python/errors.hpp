#pragma once
// Exceptions as values: what the request functions return instead of
// raising, so that they can run without the interpreter lock (and from the
// command line) and be raised only once the lock is held again.

#include <cstdint>
#include <string>
#include <utility>

namespace vorlant_python {

// An exception as a value: built anywhere (also without the interpreter
// lock), raised only with the lock held.
struct PyErrorValue {
    enum class Type : std::uint8_t { Value, Runtime, Type, Overflow };
    Type type;
    std::string text;

    static PyErrorValue value_error(std::string text) { return {Type::Value, std::move(text)}; }
    static PyErrorValue runtime_error(std::string text) { return {Type::Runtime, std::move(text)}; }
    static PyErrorValue type_error(std::string text) { return {Type::Type, std::move(text)}; }
};

// The exception type's name as the interpreter shows it ("ValueError").
[[nodiscard]] const char* type_name(PyErrorValue::Type type) noexcept;

}  // namespace vorlant_python
