#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "ml/ModelConfiguration.hpp"

namespace sonaveil {

// A short name for the compute units synthesis models run on.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly };

// Every case, in declaration order.
const std::array<TtsComputeUnitPreset, 4>& allTtsComputeUnitPresets();

// The raw value: the case name ("default", "allAne", "cpuAndGpu", "cpuOnly").
std::string_view toRawValue(TtsComputeUnitPreset preset);
// Exact raw values only.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);

// The lenient parser of user text: the whole text lower-cased (not trimmed), then one of the
// aliases ("all-ane", "ane", "neural-engine", "gpu", "cpu"...).
std::optional<TtsComputeUnitPreset> parseTtsComputeUnitPreset(std::string_view text);

// "default", "all-ane", "cpu-and-gpu", "cpu-only".
std::string_view displayName(TtsComputeUnitPreset preset);

// The compute units to use instead of the engine's own choice; none for default_.
std::optional<platform::ml::ComputeUnits> computeUnits(TtsComputeUnitPreset preset);

}  // namespace sonaveil
