#pragma once
// The two texts of an error that log lines and messages quote.
#include <exception>
#include <string>

namespace parlowen {

// The full textual form, as log lines write it: for a core error its case and message
// ("ModelNotLoaded(message: \"...\")"), for other errors their text.
std::string errorDescription(const std::exception_ptr& error);

// The user-readable form: for a core error "QuorvaleCore.CoreError." and its case, for other
// errors their text.
std::string localizedErrorDescription(const std::exception_ptr& error);

}  // namespace parlowen
