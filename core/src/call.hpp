#pragma once
// The steps every operation of the core interface runs: a debug record naming the operation,
// then the body; a CoreError passes through, any other fault becomes an InternalFailure.
#include <exception>
#include <string>
#include <string_view>

#include "quorvale/core/error.hpp"
#include "quorvale/core/logging.hpp"

namespace quorvale::core::detail {

template <typename F>
decltype(auto) runOperation(std::string_view target, std::string_view name, F&& body) {
    QC_DEBUG(target, "{}", name);
    try {
        return std::forward<F>(body)();
    } catch (const CoreError&) {
        throw;
    } catch (const InternalFailure&) {
        throw;
    } catch (const std::exception& e) {
        std::string text = e.what()[0] ? e.what() : "internal fault";
        QC_ERROR(target, "{}", text);
        throw InternalFailure(text);
    } catch (...) {
        QC_ERROR(target, "{}", "internal fault");
        throw InternalFailure("internal fault");
    }
}

}  // namespace quorvale::core::detail
