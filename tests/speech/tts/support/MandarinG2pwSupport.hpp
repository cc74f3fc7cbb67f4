#pragma once
// An in-process g2pW classifier for tests: the four inputs of the real model and one output of
// scores, computed by the test from the token ids and the target's token position, so each
// target's answer is known. Variants without "logits" and with a prediction that fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ml/CallableModel.hpp"
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {

// The scores of every catalogue label for one target.
using G2pwScores = std::function<std::vector<float>(const std::vector<std::int32_t>& inputIds,
                                                    std::int32_t targetPosition)>;

enum class G2pwOutput { logits, renamed, failing };

inline std::shared_ptr<platform::ml::CallableModel> syntheticG2pwModel(
    std::int64_t maxLength, G2pwScores scores,
    platform::ml::MultiArrayDataType type = platform::ml::MultiArrayDataType::float32,
    G2pwOutput output = G2pwOutput::logits, std::atomic<int>* runs = nullptr) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    const std::string outputName = output == G2pwOutput::renamed ? "scores" : "logits";
    platform::ml::ModelDescription d;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"})
        d.inputDescriptions.push_back(
            FeatureDescription::multiArray(name, {1, maxLength}, MultiArrayDataType::int32));
    d.inputDescriptions.push_back(
        FeatureDescription::multiArray("target_position", {1}, MultiArrayDataType::int32));
    d.outputDescriptions.push_back(FeatureDescription::multiArray(outputName, {}, type));
    return platform::ml::CallableModel::make(
        d, [=](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            if (runs) ++*runs;
            if (output == G2pwOutput::failing) throw std::runtime_error("g2pW test model failed");
            const MultiArray ids = *in.featureValue("input_ids")->multiArrayValue();
            const auto* first = ids.dataAs<std::int32_t>();
            const std::vector<std::int32_t> inputIds(first, first + ids.count());
            const std::int32_t target =
                *in.featureValue("target_position")->multiArrayValue()->dataAs<std::int32_t>();
            const std::vector<float> values = scores(inputIds, target);
            MultiArray out({static_cast<std::int64_t>(values.size())}, type);
            for (std::size_t k = 0; k < values.size(); ++k)
                out.setValue(static_cast<std::int64_t>(k), values[k]);
            return platform::ml::CallableModel::Features{{outputName, out}};
        });
}

inline MandarinBertTokenizer bertTokenizer(const std::vector<std::string>& characters) {
    MandarinBertTokenizer::Vocab vocab;
    const std::vector<std::string> lines = bertVocabLines(characters);
    for (std::size_t k = 0; k < lines.size(); ++k)
        vocab.emplace(lines[k], static_cast<std::int32_t>(k));
    return MandarinBertTokenizer(std::move(vocab));
}

// Scores that put 1 on the label chosen for each token position (0 elsewhere, and for positions
// not listed).
inline G2pwScores scoresByPosition(std::size_t labelCount,
                                   std::unordered_map<std::int32_t, int> labelAtPosition) {
    return [=](const std::vector<std::int32_t>&, std::int32_t position) {
        std::vector<float> values(labelCount, 0.0f);
        if (const auto found = labelAtPosition.find(position); found != labelAtPosition.end())
            values[static_cast<std::size_t>(found->second)] = 1.0f;
        return values;
    };
}

}  // namespace sonaveil::test
