#pragma once
// Number formatting shared by the Sortformer log lines.
#include <cstdio>
#include <string>

namespace sonaveil::sortformer {

// The value with the given number of decimals, as printf's "%.Nf" writes it.
inline std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace sonaveil::sortformer
