#pragma once

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::cohere {

// The recogniser's one logger, made on first use.
inline const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

}  // namespace sonaveil::cohere
