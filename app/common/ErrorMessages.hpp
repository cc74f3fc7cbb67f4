#pragma once
// Short user-facing texts for errors: a context ("Recording", "Failed to load history" ...)
// followed by a reason beginning with ": ".
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

// Known error types are matched first, by type and case; only other errors fall back to
// keywords in their description.
std::string userFacingErrorMessage(const std::exception& error, std::string_view context);
std::string userFacingErrorMessage(const std::exception_ptr& error, std::string_view context);

// The keyword fallback on its own: the reason for a description.
std::string errorReasonFromDescription(std::string_view description);

// Extension point for error types defined elsewhere (the dictation pipeline's errors, engine
// errors ...): a provider returns the reason (beginning with ": ") for errors it knows and
// nothing for the rest. Providers are asked in registration order, before the built-in types.
using ErrorReasonProvider = std::function<std::optional<std::string>(const std::exception&)>;
void registerErrorReasonProvider(ErrorReasonProvider provider);

// Registers a provider for one exception type.
template <typename E>
void registerErrorReason(std::function<std::string(const E&)> reason) {
    registerErrorReasonProvider(
        [reason = std::move(reason)](const std::exception& e) -> std::optional<std::string> {
            if (const auto* typed = dynamic_cast<const E*>(&e)) return reason(*typed);
            return std::nullopt;
        });
}

}  // namespace parlowen
