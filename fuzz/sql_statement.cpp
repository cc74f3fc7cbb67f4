// The comparison of the CREATE statements a history file keeps in its schema with the store's
// own: any text is read without a fault, a statement is the same as itself, and the comparison
// does not depend on the order of its two sides.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.hpp"
#include "db/sqlite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quorvale::core::db::sameStatement;
    const std::string_view text = fuzz::asText(data, size);
    if (!sameStatement(text, text)) fuzz::fail("a statement that differs from itself");
    const std::string_view first = text.substr(0, text.size() / 2);
    const std::string_view second = text.substr(text.size() / 2);
    if (sameStatement(first, second) != sameStatement(second, first))
        fuzz::fail("a comparison that depends on its order");
    return 0;
}
