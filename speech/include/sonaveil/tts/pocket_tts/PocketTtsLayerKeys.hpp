#pragma once
// The generated feature names of PocketTTS's converted models, found from each model's
// description by the shapes of its features and the numbers in their names.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/Model.hpp"

namespace sonaveil {

struct PocketTtsLayerKeys {
    std::vector<std::string> cacheKeys;     // each layer's updated key/value cache, in layer order
    std::vector<std::string> positionKeys;  // each layer's updated position, in layer order
    std::optional<std::string> transformerOut;  // flowlm_step only
    std::optional<std::string> eosLogit;        // flowlm_step only

    class DiscoveryError : public std::runtime_error {
      public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(const std::string& modelName,
                                            std::int64_t expectedLayers, std::int64_t actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName,
                                               std::int64_t cacheCount, std::int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName,
                                                   bool hasTransformer, bool hasEos);
        Kind kind() const noexcept { return kind_; }

      private:
        DiscoveryError(Kind kind, const std::string& description)
            : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // Throws DiscoveryError unless exactly expectedLayers caches and positions are found (and,
    // for the flow language model, its transformer output and end-of-speech logit).
    static PocketTtsLayerKeys discover(const platform::ml::Model& model, bool isFlowLM,
                                       std::int64_t expectedLayers, const std::string& modelName);
};

struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;  // fed back into input at the next frame
        bool operator==(const StatePair&) const = default;
    };
    std::string audioOutput;
    std::vector<StatePair> stateMapping;  // in the order of mimiStateInputNames
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every input but "latent"

    class DiscoveryError : public std::runtime_error {
      public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(const std::string& name,
                                                  const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const noexcept { return kind_; }

      private:
        DiscoveryError(Kind kind, const std::string& description)
            : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    static PocketTtsMimiKeys discover(const platform::ml::Model& model);
};

// The Mimi decoder's streaming-state inputs, in pairing order.
const std::vector<std::string>& mimiStateInputNames();

// Sort keys of generated names: a cache name's layer, "new_cache_N_..." giving (N - 1) / 2, and
// the run of digits ending a name.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
std::optional<std::int64_t> trailingNumber(std::string_view name);

}  // namespace sonaveil
