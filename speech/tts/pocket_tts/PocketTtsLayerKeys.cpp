/*
 * Works out which named inputs and outputs of the models fill which role by matching their
 * declared multi-array shapes. For the transformer models, discover() sorts outputs into cache,
 * position, transformer and end-of-speech logit slots. It orders caches by the index in their
 * names and positions by trailing number, then checks both counts against the expected layer
 * count. For the Mimi decoder, discover() finds the audio output. It then pairs each listed state
 * input with an output of the same name or, failing that, with the next unused output of the same
 * shape. Failures are raised as DiscoveryError with a message naming the model and the counts or
 * shape involved.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace sonaveil {

namespace {

using platform::ml::FeatureDescription;
using Shape = std::vector<std::int64_t>;

// Parses the whole string as a decimal: "12" gives 12, while "12a", "" and values beyond int64
// give none; a leading '-' is accepted.
std::optional<std::int64_t> decimal(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Ascending by key, a missing key last, ties by name.
void sortByKey(std::vector<std::string>& names,
               std::optional<std::int64_t> (*key)(std::string_view)) {
    // A name without a key sorts as the int64 maximum, after every keyed name; e.g. new_cache_3_v
    // (key 1), new_cache_1_k (key 0) and foo end up as new_cache_1_k, new_cache_3_v, foo.
    const auto keyOf = [key](const std::string& name) {
        return key(name).value_or(std::numeric_limits<std::int64_t>::max());
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::int64_t ka = keyOf(a);
        const std::int64_t kb = keyOf(b);
        return ka != kb ? ka < kb : a < b;
    });
}

// Null for features with no multi-array constraint, which callers then skip.
const Shape* shapeOf(const FeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

std::string describeShape(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Reference shapes that decide each output's role; an output that matches none of them is ignored.
const Shape kCacheShape = {2, 1, 512, 16, 64};
const Shape kPositionShape = {1};
const Shape kTransformerShape = {1, 1, 1024};
const Shape kLogitShape = {1, 1, 1};
const Shape kAudioShape = {1, 1, 1920};

}  // namespace

// Reads N from "new_cache_N_..." and maps it to (N - 1) / 2, so N = 1 and 2 give layer 0 and N = 3
// and 4 give layer 1. A name with no '_' after N, or with an empty N, gives none.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    std::string_view digits = rest.substr(0, underscore);
    // underscore > 0 guarantees that digits is non-empty here; if nothing is left after dropping a
    // '+', decimal refuses it.
    if (digits.front() == '+') digits.remove_prefix(1);
    const auto n = decimal(digits);
    if (!n) return std::nullopt;
    return (*n - 1) / 2;
}

// The run of digits that ends the name: "offset12" gives 12, and "offset" gives none.
std::optional<std::int64_t> trailingNumber(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return decimal(name.substr(start));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(
    const std::string& modelName, std::int64_t expectedLayers, std::int64_t actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(
    const std::string& modelName, std::int64_t cacheCount, std::int64_t positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                        std::to_string(cacheCount) + " cache outputs but " +
                                        std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs,
            "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")"};
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::Model& model, bool isFlowLM,
                                                std::int64_t expectedLayers,
                                                const std::string& modelName) {
    PocketTtsLayerKeys keys;
    for (const FeatureDescription& output : model.modelDescription().outputDescriptions) {
        const Shape* shape = shapeOf(output);
        if (shape == nullptr) continue;
        // If several outputs match the transformer or logit shape, the last one listed wins.
        if (*shape == kCacheShape) {
            keys.cacheKeys.push_back(output.name);
        } else if (*shape == kPositionShape) {
            keys.positionKeys.push_back(output.name);
        } else if (*shape == kTransformerShape) {
            keys.transformerOut = output.name;
        } else if (*shape == kLogitShape) {
            keys.eosLogit = output.name;
        }
    }
    sortByKey(keys.cacheKeys, cacheLayerIndex);
    sortByKey(keys.positionKeys, trailingNumber);
    const auto caches = static_cast<std::int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<std::int64_t>(keys.positionKeys.size());
    // Both counts must equal expectedLayers exactly; the position error passes caches, which at
    // that point already equals expectedLayers.
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    if (positions != expectedLayers) {
        throw DiscoveryError::positionMismatch(modelName, caches, positions);
    }
    // Non-flowLM models drop any transformer and logit outputs found; flowLM models must have
    // both.
    if (!isFlowLM) {
        keys.transformerOut.reset();
        keys.eosLogit.reset();
    } else if (!keys.transformerOut || !keys.eosLogit) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(),
                                                   keys.eosLogit.has_value());
    }
    return keys;
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    const std::string& name, const std::vector<std::int64_t>& shape) {
    return {Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " +
                                           describeShape(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order of this list decides which same-shape output each state input takes.
const std::vector<std::string>& mimiStateInputNames() {
    static const std::vector<std::string> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",
        "attn1_offset",     "conv0_prev",       "conv0_first",      "convtr0_partial",
        "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
        "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",
        "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::Model& model) {
    const platform::ml::ModelDescription& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    const FeatureDescription* audio = nullptr;
    for (const FeatureDescription& output : description.outputDescriptions) {
        const Shape* shape = shapeOf(output);
        if (shape != nullptr && *shape == kAudioShape) {
            audio = &output;
            break;
        }
    }
    // The first output of shape [1, 1, 1920] is the audio; it is kept out of the state groups
    // below.
    if (audio == nullptr) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    // Every shaped input except "latent" is recorded, including inputs that are not in
    // mimiStateInputNames.
    for (const FeatureDescription& input : description.inputDescriptions) {
        if (const Shape* shape = shapeOf(input); shape != nullptr && input.name != "latent") {
            keys.stateShapes[input.name] = *shape;
        }
    }
    std::map<std::string, bool> sameName;
    std::map<Shape, std::vector<std::string>> groups;
    // Outputs named like a shaped input pair by name; the rest are grouped by shape and ordered by
    // trailing number.
    for (const FeatureDescription& output : description.outputDescriptions) {
        if (&output == audio) continue;
        if (keys.stateShapes.contains(output.name)) {
            sameName[output.name] = true;
        } else if (const Shape* shape = shapeOf(output)) {
            groups[*shape].push_back(output.name);
        }
    }
    for (auto& [shape, names] : groups) sortByKey(names, trailingNumber);
    std::map<Shape, std::size_t> taken;
    for (const std::string& name : mimiStateInputNames()) {
        // Listed names that the model does not declare as inputs are skipped.
        if (description.input(name) == nullptr) continue;
        if (sameName.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        const auto recorded = keys.stateShapes.find(name);
        const Shape shape = recorded != keys.stateShapes.end() ? recorded->second : Shape{};
        const auto group = groups.find(shape);
        // Per-shape cursor: e.g. attn0_cache and attn1_cache of one shape, with outputs out_7 and
        // out_3 of that shape, take out_3 and then out_7. An input with no recorded shape, no
        // output group or an exhausted group throws unmatchedStateInput.
        std::size_t& next = taken[shape];
        if (recorded == keys.stateShapes.end() || group == groups.end() || next >= group->second.size()) {
            throw DiscoveryError::unmatchedStateInput(name, shape);
        }
        keys.stateMapping.push_back({name, group->second[next++]});
    }
    return keys;
}

}  // namespace sonaveil
