// A compiled model folder: loaded, then run once on small inputs made from its own
// description. The input holds the program text, then optionally "\n%%\n" and the weight file,
// then optionally "\n%%\n" and metadata.json.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/Model.hpp"

using namespace platform::ml;

namespace {

// At most 16384 elements per generated input or per state array.
constexpr std::int64_t kMaxInputElements = 1 << 14;

std::int64_t elements(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        // A negative dimension, or one that would push the product past the cap, returns cap plus
        // one at once, and dividing instead of multiplying avoids overflow; e.g. {200, 100}: n
        // becomes 200, then 200 > 16384/100 = 163, so it stops. A zero dimension gives zero.
        if (d < 0 || (d > 0 && n > kMaxInputElements / d)) return kMaxInputElements + 1;
        n *= d;
    }
    return n;
}

void predictOnce(const Model& model, std::string_view seed) {
    const auto& description = model.modelDescription();
    std::map<std::string, FeatureValue> inputs;
    std::size_t at = 0;
    for (const auto& d : description.inputDescriptions) {
        // Only multi-array inputs can be built; any other kind of input ends the run without a
        // prediction.
        if (!d.multiArrayConstraint) return;
        const auto& constraint = *d.multiArrayConstraint;
        Shape shape = constraint.shape;
        // Range-shaped inputs take each dimension's lower bound, the smallest size allowed; if the
        // range count differs from the shape's rank, the declared shape is kept.
        if (constraint.shapeConstraintType == ShapeConstraintType::range &&
            constraint.sizeRangeForDimension.size() == shape.size()) {
            for (std::size_t k = 0; k < shape.size(); ++k) {
                shape[k] = constraint.sizeRangeForDimension[k].lower;
            }
        }
        if (elements(shape) > kMaxInputElements) return;
        MultiArray array(shape, constraint.dataType);
        for (std::int64_t k = 0; k < array.count(); ++k) {
            // Values cycle through the seed bytes and keep only the lowest bit, so every element
            // is 0 or 1, and an empty seed gives all zeros; at carries over between inputs, so
            // each continues where the last stopped.
            const auto byte =
                seed.empty() ? 0 : static_cast<unsigned char>(seed[at++ % seed.size()]);
            array.setValue(k, static_cast<double>(byte % 2));  // valid as an index too
        }
        inputs.emplace(d.name, FeatureValue(array));
    }
    // Any state without a multi-array shape, or one over the cap, stops the run before prediction.
    for (const auto& d : description.stateDescriptions) {
        if (!d.multiArrayConstraint || elements(d.multiArrayConstraint->shape) > kMaxInputElements)
            return;
    }
    DictionaryFeatureProvider provider(std::move(inputs));
    if (description.stateDescriptions.empty()) {
        (void)model.prediction(provider);
    } else {
        // Models that declare states need one from makeState for the prediction.
        auto state = model.makeState();
        (void)model.prediction(provider, *state);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    const std::string_view program = fuzz::nextSection(rest);
    const std::string_view weights = fuzz::nextSection(rest);
    const std::string_view metadata = rest;

    const auto folder = fuzz::scratchFolder() / "model.mlmodelc";
    fuzz::resetFolder(folder / "weights");
    // The weights file and metadata.json are written only when their sections are nonempty; the
    // program text always goes to model.mil.
    fuzz::writeFile(folder / "coremldata.bin", "");
    fuzz::writeFile(folder / "model.mil", program);
    if (!weights.empty()) fuzz::writeFile(folder / "weights" / "weight.bin", weights);
    if (!metadata.empty()) fuzz::writeFile(folder / "metadata.json", metadata);

    ModelConfiguration configuration;
    // Both budgets are 64 MiB, 64 shifted left by 20 bits.
    configuration.predictionMemoryBudget = 64u << 20;
    configuration.loadMemoryBudget = 64u << 20;
    try {
        const auto model = Model::load(folder, configuration);
        predictOnce(*model, program);
        if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "ran\n");
    } catch (const MLError& e) {
        // MLError is the only expected failure here; any other exception leaves this function
        // uncaught, and when FUZZ_VERBOSE is set the refusal's message is printed.
        if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "%s\n", e.what());
    }
    return 0;
}
