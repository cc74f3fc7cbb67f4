/*
 * Runs the shared prediction path for every model kind: each public prediction call funnels into
 * run, which checks inputs against the description, calls the subclass's evaluate, checks that
 * each declared output came back and copies outputs into any caller backings. Stateful calls hold
 * the state's mutex across the whole run, and a configured thread limit is held in a scoped object
 * for the duration of the call. Loading hands off to CompiledModel, and compiling checks the
 * package path before passing it to the package compiler with the default prediction budget.
 */
#include "ml/Model.hpp"

#include <optional>
#include <system_error>

#include "accel/BlasThreads.hpp"

#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/PackageCompiler.hpp"

namespace platform::ml {

Model::Model(ModelDescription description, ModelConfiguration configuration)
    : description_(std::move(description)), configuration_(configuration) {}

std::shared_ptr<Model> Model::load(const std::filesystem::path& compiledFolder,
                                   const ModelConfiguration& configuration) {
    return CompiledModel::load(compiledFolder, configuration);
}

std::filesystem::path Model::compileModel(const std::filesystem::path& modelPackage) {
    // Errors from the checks below land in ec and make the check return false: a path that cannot
    // be examined reads as absent, or as not a folder.
    std::error_code ec;
    if (!std::filesystem::exists(modelPackage, ec)) {
        throw MLError::fileMissingOrCorrupt("model to compile not found: " + modelPackage.string());
    }
    if (!std::filesystem::is_directory(modelPackage, ec)) {
        throw MLError::compilationFailed("cannot compile " + modelPackage.filename().string() +
                                         ": a model package is a folder");
    }
    return detail::compilePackage(modelPackage, defaultPredictionMemoryBudget());
}

std::shared_ptr<FeatureProvider> Model::prediction(const FeatureProvider& input,
                                                   const PredictionOptions& options) const {
    return std::make_shared<DictionaryFeatureProvider>(predictionFeatures(input, options));
}

std::shared_ptr<FeatureProvider> Model::prediction(const FeatureProvider& input, ModelState& state,
                                                   const PredictionOptions& options) const {
    return std::make_shared<DictionaryFeatureProvider>(predictionFeatures(input, state, options));
}

Model::Features Model::predictionFeatures(const FeatureProvider& input,
                                          const PredictionOptions& options) const {
    // A stateful model must not run without its state, so the stateless path is refused whenever
    // any state is described.
    if (!description_.stateDescriptions.empty()) {
        throw MLError::invalidInput(
            "this model is stateful: predict with a state from makeState()");
    }
    // The limit object lives until the function returns, so it covers exactly this prediction;
    // when no thread count is configured nothing is constructed.
    std::optional<accel::BlasThreadLimit> threads;
    if (configuration_.computeThreads) threads.emplace(*configuration_.computeThreads);
    return run(input, nullptr, options);
}

Model::Features Model::predictionFeatures(const FeatureProvider& input, ModelState& state,
                                          const PredictionOptions& options) const {
    // The lock is held through evaluation and the writing of backings, so a second prediction or a
    // withMultiArray on the same state waits until this one returns.
    std::lock_guard lock(state.mutex());
    std::optional<accel::BlasThreadLimit> threads;
    if (configuration_.computeThreads) threads.emplace(*configuration_.computeThreads);
    return run(input, &state, options);
}

std::vector<std::shared_ptr<FeatureProvider>> Model::predictions(
    const BatchProvider& inputs, const PredictionOptions& options) const {
    std::vector<std::shared_ptr<FeatureProvider>> results;
    // Entries run one by one through the stateless prediction; an empty entry aborts the batch,
    // and the results gathered so far are dropped with the exception.
    results.reserve(inputs.count());
    for (std::size_t i = 0; i < inputs.count(); ++i) {
        auto provider = inputs.features(i);
        if (!provider)
            throw MLError::invalidInput("batch entry " + std::to_string(i) + " is empty");
        results.push_back(prediction(*provider, options));
    }
    return results;
}

std::shared_ptr<ModelState> Model::makeState() const {
    std::map<std::string, MultiArray> buffers;
    for (const auto& d : description_.stateDescriptions) {
        if (!d.multiArrayConstraint) {
            throw MLError::invalidInput("state " + d.name + " has no array description");
        }
        // A state is held beside every prediction's values: it must fit their budget.
        const std::uint64_t budget =
            configuration_.predictionMemoryBudget.value_or(defaultPredictionMemoryBudget());
        // Byte size of the state array, saturating: a negative extent or an overflowing product
        // sets it to UINT64_MAX, which any budget refuses. For example a float32 state of shape
        // [1, 1024, 4096] needs 4 × 1024 × 4096 bytes, 16 MiB.
        std::uint64_t bytes = elementSize(d.multiArrayConstraint->dataType);
        for (const auto size : d.multiArrayConstraint->shape) {
            if (size < 0 || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(size), &bytes))
                bytes = UINT64_MAX;
        }
        if (bytes > budget) {
            throw MLError::allocationFailed(
                "state " + d.name + " of shape " + describeShape(d.multiArrayConstraint->shape) +
                " exceeds the memory budget of " + std::to_string(budget) + " bytes");
        }
        buffers.emplace(
            d.name, MultiArray(d.multiArrayConstraint->shape, d.multiArrayConstraint->dataType));
    }
    return std::make_shared<ModelState>(std::move(buffers));
}

Model::Features Model::run(const FeatureProvider& input, ModelState* state,
                           const PredictionOptions& options) const {
    for (const auto& d : description_.inputDescriptions) {
        auto value = input.featureValue(d.name);
        // A missing value and one of invalid type are treated alike: skipped for an optional
        // input, an error otherwise.
        if (!value || value->type() == FeatureType::invalid) {
            if (d.isOptional) continue;
            throw MLError::missingFeature("required input feature " + d.name + " is missing");
        }
        if (value->type() != d.type) {
            throw MLError::invalidInput("input feature " + d.name + " is a " +
                                        std::string(featureTypeName(value->type())) +
                                        ", expected a " + std::string(featureTypeName(d.type)));
        }
        if (d.multiArrayConstraint) {
            // Non-null here: the type check above has shown the value is a multi-array.
            const MultiArray* array = value->multiArray();
            if (!d.multiArrayConstraint->allows(array->shape())) {
                throw MLError::shapeMismatch("input feature " + d.name + " has shape " +
                                             array->shapeDescription() +
                                             ", which the model does not accept (expected " +
                                             describeShape(d.multiArrayConstraint->shape) + ")");
            }
        }
    }
    // Both backing checks run before evaluate, so a bad option costs no computation.
    if (!options.outputBackings.empty() && !acceptsOutputBackings()) {
        throw MLError::invalidInput(
            "this model does not accept output backings; predict without "
            "them");
    }
    for (const auto& [name, backing] : options.outputBackings) {
        if (!description_.output(name)) {
            throw MLError::invalidInput("output backing for " + name +
                                        ", which is not an output of the model");
        }
    }

    // Every output is computed (and so every input read) before any backing is written:
    // a backing may be one of this call's input arrays.
    Features outputs = evaluate(input, state);

    // Outputs the description does not declare are allowed and returned as they are; only declared
    // ones must be present.
    for (const auto& d : description_.outputDescriptions) {
        if (!outputs.count(d.name)) {
            throw MLError::missingFeature("the model did not produce output " + d.name);
        }
    }
    for (const auto& [name, backing] : options.outputBackings) {
        // at cannot throw here: each backing name was checked to be a declared output, and every
        // declared output was just checked to be present.
        const MultiArray* produced = outputs.at(name).multiArray();
        if (!produced) {
            throw MLError::invalidInput("output " + name + " is not a multi-array");
        }
        // Shapes must agree but data types need not: the copy converts element by element into the
        // backing's type.
        if (produced->shape() != backing.shape()) {
            throw MLError::shapeMismatch("output backing for " + name + " has shape " +
                                         backing.shapeDescription() + ", the output has " +
                                         produced->shapeDescription());
        }
        MultiArray::copy(*produced, backing);
        // The output the caller receives is the backing itself, so it sees the results in its own
        // array.
        outputs[name] = FeatureValue(backing);
    }
    return outputs;
}

}  // namespace platform::ml
