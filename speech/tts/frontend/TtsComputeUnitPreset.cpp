/*
 * Maps the four compute-unit presets between stored raw names, looser user-typed aliases, display
 * names and the compute units a model configuration takes. Raw values round-trip exactly through
 * toRawValue and ttsComputeUnitPresetFromRawValue. parseTtsComputeUnitPreset accepts
 * case-insensitive aliases. computeUnits gives the default preset no unit choice at all.
 */
#include "sonaveil/tts/frontend/TtsComputeUnitPreset.hpp"

#include <initializer_list>

#include "foundation/UnicodeText.hpp"

namespace sonaveil {

using platform::ml::ComputeUnits;

const std::array<TtsComputeUnitPreset, 4>& allTtsComputeUnitPresets() {
    // This is a function-local static, so the list is built once on first call. Its order decides
    // which preset the raw-value lookup tries first.
    static const std::array<TtsComputeUnitPreset, 4> all{
        TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne,
        TtsComputeUnitPreset::cpuAndGpu, TtsComputeUnitPreset::cpuOnly};
    return all;
}

std::string_view toRawValue(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            return "default";
        case TtsComputeUnitPreset::allAne:
            return "allAne";
        case TtsComputeUnitPreset::cpuAndGpu:
            return "cpuAndGpu";
        case TtsComputeUnitPreset::cpuOnly:
            return "cpuOnly";
    }
    // This is reached only for a value outside the enumerators, such as one cast from an integer,
    // and it falls back to the default name.
    return "default";
}

// The match against toRawValue is exact and case-sensitive: "cpuOnly" gives cpuOnly, but "cpuonly"
// gives nullopt.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
    for (const TtsComputeUnitPreset preset : allTtsComputeUnitPresets()) {
        if (toRawValue(preset) == raw) return preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> parseTtsComputeUnitPreset(std::string_view text) {
    struct Aliases {
        TtsComputeUnitPreset preset;
        std::initializer_list<std::string_view> texts;
    };
    static const Aliases table[] = {
        {TtsComputeUnitPreset::default_, {"default"}},
        {TtsComputeUnitPreset::allAne, {"all-ane", "ane", "neural-engine"}},
        {TtsComputeUnitPreset::cpuAndGpu, {"cpu-and-gpu", "cpuandgpu", "gpu"}},
        {TtsComputeUnitPreset::cpuOnly, {"cpu-only", "cpu", "cpuonly"}},
    };
    // The text is lowercased first so that "CPU" or "Neural-Engine" match, since every alias in
    // the table is lowercase. The raw name "allAne" becomes "allane", which is no alias, so it
    // parses to nullopt.
    const std::string lowered = unicode::lowercased(text);
    for (const Aliases& entry : table) {
        for (const std::string_view alias : entry.texts) {
            if (lowered == alias) return entry.preset;
        }
    }
    return std::nullopt;
}

std::string_view displayName(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            return "default";
        case TtsComputeUnitPreset::allAne:
            return "all-ane";
        case TtsComputeUnitPreset::cpuAndGpu:
            return "cpu-and-gpu";
        case TtsComputeUnitPreset::cpuOnly:
            return "cpu-only";
    }
    return "default";
}

std::optional<ComputeUnits> computeUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            // The default preset names no compute units. What that means is left to the caller.
            return std::nullopt;
        case TtsComputeUnitPreset::allAne:
            return ComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu:
            return ComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly:
            return ComputeUnits::cpuOnly;
    }
    return std::nullopt;
}

}  // namespace sonaveil
