#pragma once
// Per-call options. An output backing is a caller-owned array that receives the output of
// that name; it may be one of the input arrays of the same call.
#include <map>
#include <string>

#include "ml/MultiArray.hpp"

namespace platform::ml {

struct PredictionOptions {
    std::map<std::string, MultiArray> outputBackings;
};

}  // namespace platform::ml
