#pragma once
// Number formatting shared by the Sortformer log lines.
#include "foundation/NumberText.hpp"

namespace sonaveil::sortformer {

// The value with the given number of decimals, as printf's "%.Nf" writes it.
using detail::fixed;

}  // namespace sonaveil::sortformer
