/*
 * Returns one shared, default-built configuration, created on first use.
 */
#include "sonaveil/asr/TdtConfig.hpp"

namespace sonaveil {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config{};
    return config;
}

}  // namespace sonaveil
