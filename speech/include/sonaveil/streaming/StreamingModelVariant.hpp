#pragma once
// The selectable cache-aware streaming models, and the factory of their recognisers.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/Repo.hpp"
#include "sonaveil/streaming/NemotronChunkSize.hpp"
#include "sonaveil/streaming/StreamingAsrManager.hpp"
#include "sonaveil/streaming/StreamingChunkSize.hpp"

namespace sonaveil {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron560ms,
    nemotron1120ms,
};

enum class StreamingEngineFamily { parakeetEou, nemotron };

const std::array<StreamingModelVariant, 5>& allStreamingModelVariants();
std::string_view toRawValue(StreamingModelVariant variant) noexcept;
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view raw);
std::string_view toRawValue(StreamingEngineFamily family) noexcept;
std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view raw);

std::string_view displayName(StreamingModelVariant variant) noexcept;
Repo repo(StreamingModelVariant variant) noexcept;
bool isNemotron(StreamingModelVariant variant) noexcept;
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept;
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept;

// A new, unloaded recogniser: Nemotron with the variant's chunk size, or end of utterance with
// the variant's chunk size, a debounce of 1280 ms and debug features off.
std::unique_ptr<StreamingAsrManager> makeEngine(
    StreamingModelVariant variant,
    std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);

}  // namespace sonaveil
