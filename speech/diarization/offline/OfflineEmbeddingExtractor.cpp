/*
 * Turns audio windows and per-frame speaker weights into speaker embeddings through two models: an
 * fbank model maps samples to features, and an embedding model maps those features plus frame
 * weights to a vector. The constructor reads both model descriptions once, checks the required
 * inputs and outputs, and fixes the shapes, sample count, weight frame count and batch limit that
 * later calls reuse. makeAudioInput and makeWeightsInput copy data into arrays of those shapes,
 * runFbank or runFbankBatch produce features, and computeEmbedding runs the embedding model.
 * FrameWeightResampler precomputes interpolation indices and weights between two frame counts.
 */
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "diarization/offline/OfflineStageSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {
namespace {

using platform::ml::FeatureType;
using platform::ml::MultiArray;
using platform::ml::MultiArrayConstraint;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

// Entry i of the desired shape, repeating its last entry past the end; an empty desired shape
// reads as 1.
std::int64_t desiredAt(const Shape& desired, std::size_t i) {
    if (desired.empty()) return 1;
    return i < desired.size() ? desired[i] : desired.back();
}

// Ones with the given last entry, of the given rank.
Shape onesEndingWith(std::size_t rank, std::int64_t last) {
    // The rank is at least 1: onesEndingWith(3, 80000) gives 1, 1, 80000.
    Shape shape(std::max<std::size_t>(rank, 1), 1);
    shape.back() = last;
    return shape;
}

// A shape read from a model is allocated per window: refuse one that could not be.
void checkAllocatable(const Shape& shape, const std::string& feature) {
    // Multiplies entry by entry and stops at the first problem: an empty shape, an entry below 1,
    // or a product that overflows int64 or exceeds maxInputElements.
    std::int64_t elements = 1;
    bool usable = !shape.empty();
    for (const auto size : shape) {
        if (size < 1 || __builtin_mul_overflow(elements, size, &elements) ||
            elements > OfflineEmbeddingExtractor::maxInputElements) {
            usable = false;
            break;
        }
    }
    if (!usable) {
        throw OfflineDiarizationError::processingFailed(
            feature + " has an unusable input shape " + offline_detail::shapeList(shape));
    }
}

// Writes values to the first elements of a zeroed array, in row-major order.
void fillPrefix(const MultiArray& array, std::span<const float> values) {
    // A contiguous array takes a single copy; otherwise each value is set by flat index. Elements
    // past the copied values keep whatever the array held.
    if (array.isContiguous()) {
        std::copy(values.begin(), values.end(), array.dataAs<float>());
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        array.setValue(static_cast<std::int64_t>(i), values[i]);
    }
}

std::string joinedShape(const Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Joins the entries with '×' for the log, as in 1×1×80000.
        if (i > 0) text += "×";
        text += std::to_string(shape[i]);
    }
    return text;
}

}  // namespace

// For each target frame, stores the two neighbouring source frames and their weights, using x = (i
// + 0.5) * source / target - 0.5 clamped to [0, source - 1]. With 4 source and 2 target frames,
// target 0 sits at 0.5 (frames 0 and 1, weight 0.5 each) and target 1 at 2.5 (frames 2 and 3).
FrameWeightResampler::FrameWeightResampler(std::int64_t sourceCount, std::int64_t targetCount)
    : sourceCount_(sourceCount) {
    if (sourceCount < 1 || targetCount < 1) {
        throw std::invalid_argument("frame weight resampling needs at least one source and one "
                                    "target frame");
    }
    const auto m = static_cast<std::size_t>(targetCount);
    lower_.resize(m);
    upper_.resize(m);
    lowerWeights_.resize(m);
    upperWeights_.resize(m);
    const float scale = static_cast<float>(targetCount) / static_cast<float>(sourceCount);
    const auto last = static_cast<float>(sourceCount - 1);
    for (std::size_t i = 0; i < m; ++i) {
        float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        x = x > 0.0f ? std::min(x, last) : 0.0f;
        const float floor = std::floor(x);
        const auto lower = static_cast<std::int64_t>(floor);
        // At the top clamp the upper neighbour equals the lower one: with 2 source and 4 target
        // frames, target 3 lands at 1.25, is clamped to 1, and reads frame 1 with weight 1.
        const std::int64_t upper = std::min(lower + 1, sourceCount - 1);
        lower_[i] = lower;
        upper_[i] = upper;
        lowerWeights_[i] = 1.0f - (x - floor);
        upperWeights_[i] = x - floor;
        maxIndex_ = std::max(maxIndex_, upper);
    }
}

// Blends the two stored neighbours for each target frame. An empty source returns an empty vector
// without the length check; any other length must equal the source count given at construction.
std::vector<float> FrameWeightResampler::apply(std::span<const float> source) const {
    if (source.empty()) return {};
    if (static_cast<std::int64_t>(source.size()) != sourceCount_) {
        throw std::invalid_argument("frame weights of length " + std::to_string(source.size()) +
                                    " given to a resampler of " + std::to_string(sourceCount_));
    }
    std::vector<float> out(lower_.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = source[static_cast<std::size_t>(lower_[i])] * lowerWeights_[i] +
                 source[static_cast<std::size_t>(upper_[i])] * upperWeights_[i];
    }
    return out;
}

// The size of the last dimension, falling back to the second-to-last when the last is below 1, and
// to fallback when neither is at least 1 or the shape is empty.
std::int64_t OfflineEmbeddingExtractor::lastDimension(const MultiArrayConstraint& constraint,
                                                      std::int64_t fallback) {
    const Shape& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// The rank is taken from the first enumerated shape, else the fixed shape, else the number of size
// ranges; it is 0 when none is present.
std::size_t OfflineEmbeddingExtractor::shapeRank(const MultiArrayConstraint& constraint) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty()) {
        return constraint.enumeratedShapes.front().size();
    }
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.sizeRangeForDimension.size();
}

// Entries of the first enumerated shape, or else the fixed shape, are kept when positive and
// otherwise replaced by the desired entry. With only size ranges, each lower bound of at least 1
// is used, else the desired entry. With nothing declared, the desired shape is used. In those last
// two cases every entry is raised to at least 1.
Shape OfflineEmbeddingExtractor::resolveShape(const MultiArrayConstraint& constraint,
                                              const Shape& desired) {
    const Shape* start = nullptr;
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty()) {
        start = &constraint.enumeratedShapes.front();
    } else if (!constraint.shape.empty()) {
        start = &constraint.shape;
    }
    Shape out;
    if (start != nullptr) {
        for (std::size_t i = 0; i < start->size(); ++i) {
            out.push_back((*start)[i] > 0 ? (*start)[i] : desiredAt(desired, i));
        }
        return out;
    }
    if (!constraint.sizeRangeForDimension.empty()) {
        for (std::size_t i = 0; i < constraint.sizeRangeForDimension.size(); ++i) {
            const std::int64_t lower = constraint.sizeRangeForDimension[i].lower;
            out.push_back(std::max<std::int64_t>(lower >= 1 ? lower : desiredAt(desired, i), 1));
        }
        return out;
    }
    for (const auto value : desired) out.push_back(std::max<std::int64_t>(value, 1));
    return out;
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(
    std::shared_ptr<const platform::ml::Model> fbankModel,
    std::shared_ptr<const platform::ml::Model> embeddingModel, PLDATransform pldaTransform,
    OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs and throws the same message, so a model lacking a required feature fails at
    // construction rather than mid-run.
    const auto refuse = [&](const std::string& message) {
        logger_.error(message);
        throw OfflineDiarizationError::processingFailed(message);
    };
    const auto& fbank = fbankModel_->modelDescription();
    const auto& embedding = embeddingModel_->modelDescription();

    const auto* audio = fbank.input(fbankInputName);
    if (audio == nullptr || !audio->multiArrayConstraint) {
        refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    // Samples per fbank call: the model's last input dimension, capped at the configured window
    // and kept at least 1. A model taking 80000 samples with a 160000-sample window gives 80000.
    const std::int64_t chunkSize = std::max<std::int64_t>(config_.segmentation.chunkSize(), 1);
    audioSampleCount_ =
        std::max<std::int64_t>(std::min(lastDimension(*audio->multiArrayConstraint, chunkSize), chunkSize), 1);
    // The fbank input is at least rank 3 with the sample count last; a declared 1×1×0 resolves to
    // 1×1×80000 in the example above.
    fbankInputShape_ = resolveShape(
        *audio->multiArrayConstraint,
        onesEndingWith(std::max<std::size_t>(shapeRank(*audio->multiArrayConstraint), 3),
                       audioSampleCount_));
    checkAllocatable(fbankInputShape_, "FBANK model input `audio`");

    const auto* features = fbank.output(fbankOutputName);
    if (features == nullptr || features->type != FeatureType::multiArray) {
        refuse("FBANK model missing `fbank_features` multiarray output");
    }
    const auto* featureInput = embedding.input(fbankFeatureName);
    if (featureInput == nullptr || featureInput->type != FeatureType::multiArray) {
        refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = embedding.input(weightInputName);
    if (weights == nullptr || !weights->multiArrayConstraint) {
        refuse("Embedding model missing `weights` multiarray input");
    }
    // Frames per weights vector come from the model's last input dimension, or
    // defaultWeightFrameCount when the model gives none. The input is at least rank 2, with that
    // count last.
    weightFrameCount_ = std::max<std::int64_t>(
        lastDimension(*weights->multiArrayConstraint, defaultWeightFrameCount), 1);
    weightInputShape_ = resolveShape(
        *weights->multiArrayConstraint,
        onesEndingWith(std::max<std::size_t>(shapeRank(*weights->multiArrayConstraint), 2),
                       weightFrameCount_));
    checkAllocatable(weightInputShape_, "Embedding model input `weights`");
    // Clamped to 1..32 as validate requires, so a configuration that was never validated still
    // yields a usable limit.
    modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, 32);
    if (embedding.output(embeddingOutputName) == nullptr) {
        refuse("Embedding model missing `embedding` multiarray output");
    }
    logger_.debug(std::string("Offline embedding configured with FBANK input ") + fbankInputName +
                  "[" + joinedShape(fbankInputShape_) + "] → " + fbankOutputName +
                  "; embedding consumes " + fbankFeatureName + " + " + weightInputName + "[" +
                  joinedShape(weightInputShape_) + "] (frames=" +
                  std::to_string(weightFrameCount_) + "), maxBatch=" +
                  std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName);
}

std::vector<MultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<MultiArray>& inputs) const {
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<const platform::ml::FeatureProvider>> providers;
    providers.reserve(inputs.size());
    // Each input gets its own provider under the fbank input name, and all of them run as one
    // batch prediction.
    for (const auto& input : inputs) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, platform::ml::FeatureValue>{{fbankInputName, input}}));
    }
    const auto results =
        fbankModel_->predictions(platform::ml::ArrayBatchProvider(std::move(providers)));
    // Output i is taken as the features for input i, so the counts must match.
    if (results.size() != inputs.size()) {
        throw OfflineDiarizationError::processingFailed(
            "FBANK batch produced " + std::to_string(results.size()) + " outputs for " +
            std::to_string(inputs.size()) + " inputs");
    }
    std::vector<MultiArray> outputs;
    outputs.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A null result, a missing feature and a non-array value all throw, naming the batch
        // index.
        auto value = results[i] ? results[i]->featureValue(fbankOutputName) : std::nullopt;
        auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) {
            throw OfflineDiarizationError::processingFailed(
                std::string("FBANK model missing ") + fbankOutputName + " output at batch index " +
                std::to_string(i));
        }
        outputs.push_back(std::move(*array));
    }
    return outputs;
}

MultiArray OfflineEmbeddingExtractor::runFbank(const MultiArray& input) const {
    auto outputs = runFbankBatch({input});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return std::move(outputs.front());
}

// Copies the smallest of the array size, audioSampleCount_, count and the samples given, never
// below 0. Shorter audio fills only a prefix: 1000 samples into an 80000-sample input fill the
// first 1000, and the rest stays as the array was created.
MultiArray OfflineEmbeddingExtractor::makeAudioInput(std::span<const float> samples,
                                                     std::int64_t count) const {
    MultiArray input =
        memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    const std::int64_t copied = std::max<std::int64_t>(
        std::min({input.count(), audioSampleCount_, count, static_cast<std::int64_t>(samples.size())}), 0);
    fillPrefix(input, samples.first(static_cast<std::size_t>(copied)));
    return input;
}

// The same prefix copy for frame weights, limited by the array size, weightFrameCount_ and the
// weights given.
MultiArray OfflineEmbeddingExtractor::makeWeightsInput(std::span<const float> weights) const {
    MultiArray input =
        memoryOptimizer_->createAlignedArray(weightInputShape_, MultiArrayDataType::float32);
    const std::int64_t copied = std::min(
        {input.count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    fillPrefix(input, weights.first(static_cast<std::size_t>(copied)));
    return input;
}

std::vector<float> OfflineEmbeddingExtractor::computeEmbedding(const MultiArray& fbankFeatures,
                                                               const MultiArray& weights) const {
    const ZeroCopyDiarizerFeatureProvider input(
        {{fbankFeatureName, fbankFeatures}, {weightInputName, weights}});
    const auto outputs = embeddingModel_->predictionFeatures(input);
    const auto found = outputs.find(embeddingOutputName);
    const MultiArray* array = found == outputs.end() ? nullptr : found->second.multiArray();
    if (array == nullptr) {
        throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") +
                                                        embeddingOutputName + " output");
    }
    // Returns every element of the embedding output as floats, whatever that output's shape.
    return offline_detail::readFloats(*array, array->count(), embeddingOutputName);
}

void OfflineEmbeddingExtractor::warmUp() const {
    const std::vector<float> silence;
    // Empty audio with a count of 0 copies no samples, and the weights are all zeros; one fbank
    // and one embedding prediction run on them.
    const MultiArray audio = makeAudioInput(silence, 0);
    const MultiArray features = runFbank(audio);
    const std::vector<float> weights(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    (void)computeEmbedding(features, makeWeightsInput(weights));
}

}  // namespace sonaveil
