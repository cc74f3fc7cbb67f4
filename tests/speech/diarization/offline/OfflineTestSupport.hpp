#pragma once
// Support of the offline diarizer tests: a look-up of recorded log lines, planted speakers'
// embeddings and PLDA vectors, and an in-process stand-in for the PLDA model: a linear map
// (rho j = embedding 2j + embedding 2j+1 / 2) that records the batch size of every call.
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/DiarizationTestSupport.hpp"
#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::testing {

inline bool hasLine(RecordedLog& log, SystemLogType type, const std::string& message) {
    for (const auto& line : log->lines()) {
        if (line.type == type && line.message == message) return true;
    }
    return false;
}

enum class PldaVariant {
    linear,
    // The zero warm-up embedding makes the model fail.
    failingWarmUp,
    // The output is called "projection".
    noRho,
    // The rows come back in half precision.
    float16,
    // One value short of a full batch.
    tooFewValues,
};

struct PldaStub {
    std::shared_ptr<platform::ml::CallableModel> model;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::int64_t>> batches =
        std::make_shared<std::vector<std::int64_t>>();

    std::vector<std::int64_t> batchSizes() const {
        std::lock_guard lock(*mutex);
        return *batches;
    }
};

inline double pldaOf(const std::vector<float>& embedding, std::size_t j) {
    return static_cast<double>(embedding[2 * j]) + static_cast<double>(embedding[2 * j + 1]) / 2.0;
}

inline PldaStub makePlda(PldaVariant variant = PldaVariant::linear) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    PldaStub stub;
    platform::ml::ModelDescription description;
    description.inputDescriptions = {FeatureDescription::multiArray("embeddings", {})};
    const char* outputName = variant == PldaVariant::noRho ? "projection" : "rho";
    description.outputDescriptions = {FeatureDescription::multiArray(outputName, {})};
    auto mutex = stub.mutex;
    auto batches = stub.batches;
    stub.model = platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            const MultiArray in = *input.featureValue("embeddings")->multiArrayValue();
            const std::int64_t rows = in.shape()[0];
            bool allZero = true;
            for (std::int64_t i = 0; i < in.count() && allZero; ++i) allZero = in[i] == 0.0;
            {
                std::lock_guard lock(*mutex);
                batches->push_back(rows);
            }
            if (variant == PldaVariant::failingWarmUp && allZero) {
                throw std::runtime_error("warm-up refused");
            }
            const auto type = variant == PldaVariant::float16 ? MultiArrayDataType::float16
                                                               : MultiArrayDataType::float32;
            const std::int64_t cols = variant == PldaVariant::tooFewValues ? 127 : 128;
            MultiArray out({rows, cols}, type);
            for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t j = 0; j < cols; ++j) {
                    out.setValue(r * cols + j, in[r * 256 + 2 * j] + in[r * 256 + 2 * j + 1] / 2.0);
                }
            }
            return platform::ml::Model::Features{{outputName, out}};
        });
    return stub;
}

}  // namespace sonaveil::testing

namespace sonaveil::testing {

// Deterministic noise in [-amplitude, amplitude] from two integers.
inline double wobble(std::size_t a, std::size_t b, double amplitude) {
    return amplitude * std::sin(12.9898 * static_cast<double>(a) + 78.233 * static_cast<double>(b));
}

// A planted speaker's 256-value embedding: its own axis (8 × speaker) plus a little noise.
inline std::vector<float> speakerEmbedding(std::size_t speaker, std::size_t draw) {
    std::vector<float> e = axis(8 * speaker);
    for (std::size_t j = 0; j < e.size(); ++j)
        e[j] += static_cast<float>(wobble(draw, j, 0.01));
    return e;
}

// A planted speaker's 128-value PLDA vector: ±3 in a sign pattern of its own (the patterns of
// any two speakers differ in half of the values) plus a little noise.
inline std::vector<double> speakerRho(std::size_t speaker, std::size_t draw) {
    std::vector<double> rho(128);
    for (std::size_t j = 0; j < rho.size(); ++j) {
        const bool positive = speaker == 0 ? true : ((j >> (speaker - 1)) & 1) == 0;
        rho[j] = (positive ? 3.0 : -3.0) + wobble(draw, j + 1000, 0.1);
    }
    return rho;
}

}  // namespace sonaveil::testing
