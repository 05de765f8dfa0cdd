/*
 * Turns a lane's returned error or caught exception into one ProductsError that names the lane,
 * with panic_message finding the text of the exception.
 */
#include "vorlant_products/orchestration/fanout.hpp"

#include <fmt/format.h>

namespace vorlant_products::orchestration {

ProductsError lane_error(std::string_view name, const ProductsError& error) {
    return ProductsError::message(fmt::format("{} lane failed: {}", name, error.message()));
}

std::string panic_message(std::exception_ptr payload) {
    if (!payload) return "unknown panic";
    try {
        std::rethrow_exception(payload);
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined behaviour, so a thrown null gets
        // the text of an unknown payload.
        return text != nullptr ? std::string(text) : std::string("unknown panic");
    } catch (const std::string& text) {
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown panic";
    }
}

ProductsError lane_panic(std::string_view name, std::exception_ptr payload) {
    return ProductsError::message(fmt::format("{} lane panicked: {}", name, panic_message(std::move(payload))));
}


}  // namespace vorlant_products::orchestration
