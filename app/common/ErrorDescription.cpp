/*
 * Turns a stored exception into text by rethrowing it. Core errors go through the given text
 * accessor, other std::exceptions give what(), and null or non-standard exceptions give "unknown
 * error".
 */
#include "common/ErrorDescription.hpp"

#include "quorvale/core/error.hpp"

namespace parlowen {

namespace {

// CoreText picks which of the core error's two texts is returned.
template <typename CoreText>
std::string describe(const std::exception_ptr& error, CoreText coreText) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const quorvale::core::CoreError& e) {
        return coreText(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string errorDescription(const std::exception_ptr& error) {
    return describe(error, [](const quorvale::core::CoreError& e) { return e.description(); });
}

std::string localizedErrorDescription(const std::exception_ptr& error) {
    return describe(error,
                    [](const quorvale::core::CoreError& e) { return e.localizedDescription(); });
}

}  // namespace parlowen
