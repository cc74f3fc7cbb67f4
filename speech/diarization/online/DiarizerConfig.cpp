/*
 * Hands out one shared default configuration, built on first use.
 */
#include "sonaveil/diarization/online/DiarizerConfig.hpp"

namespace sonaveil {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig shared{};
    return shared;
}

}  // namespace sonaveil
