#include "foundation/NumberText.hpp"

#include <locale.h>

#include <cstdarg>

namespace sonaveil::detail {

int formatInCLocale(char* buffer, std::size_t size, const char* pattern, ...) {
    // Created once and never freed: the C locale is the same for every thread and call.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // uselocale switches the calling thread only, so other threads keep theirs meanwhile.
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t{};
    va_list args;
    va_start(args, pattern);
    const int written = std::vsnprintf(buffer, size, pattern, args);
    va_end(args);
    if (cLocale) uselocale(previous);
    return written;
}

}  // namespace sonaveil::detail
