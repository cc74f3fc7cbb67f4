#pragma once
// The steps every operation of the core interface runs: a debug record naming the operation,
// then the body; a CoreError passes through, any other fault becomes an InternalFailure.
#include <exception>
#include <string>
#include <string_view>

#include "quorvale/core/error.hpp"
#include "quorvale/core/logging.hpp"

namespace quorvale::core::detail {

// Logs an internal fault; a log callback that fails again here must not replace the fault.
inline void logFault(std::string_view target, const std::string& text) noexcept {
    try {
        QC_ERROR(target, "{}", text);
    } catch (...) {
    }
}

template <typename F>
decltype(auto) runOperation(std::string_view target, std::string_view name, F&& body) {
    try {
        // Inside the try: a failing log callback is a fault of this operation.
        QC_DEBUG(target, "{}", name);
        return std::forward<F>(body)();
    } catch (const CoreError&) {
        throw;
    } catch (const InternalFailure&) {
        throw;  // a rejected argument, or a fault already logged where it was caught
    } catch (const std::exception& e) {
        std::string text = e.what()[0] ? e.what() : "internal fault";
        logFault(target, text);
        throw InternalFailure(text);
    } catch (...) {
        logFault(target, "internal fault");
        throw InternalFailure("internal fault");
    }
}

}  // namespace quorvale::core::detail
