#pragma once
// Numbers as the rescorer's debug lines print them.
#include <string>

#include "foundation/NumberText.hpp"

namespace sonaveil::vocabulary {

// printf-style fixed decimals ("%.2f").
using detail::fixed;

// Shortest round-trip digits, integral values with ".0" (4.5, 0.55, 5.0).
template <typename T>
std::string shortest(T value) {
    return detail::shortestText(value);
}

}  // namespace sonaveil::vocabulary
