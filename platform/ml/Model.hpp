#pragma once
// A model that turns input features into output features. Implementations: CallableModel
// (built in memory from a function) and CompiledModel (a compiled model folder on disk).
// Predictions may run from several threads at once.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ml/BatchProvider.hpp"
#include "ml/FeatureProvider.hpp"
#include "ml/ModelConfiguration.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/ModelState.hpp"
#include "ml/PredictionOptions.hpp"

namespace platform::ml {

class Model {
  public:
    using Features = std::map<std::string, FeatureValue>;

    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Loads a compiled model folder ("X.mlmodelc").
    static std::shared_ptr<Model> load(const std::filesystem::path& compiledFolder,
                                       const ModelConfiguration& configuration = {});
    // Compiles a model package ("X.mlpackage" holding an ML program) into a compiled folder in
    // a new temporary location and returns it; the caller moves it where it wants it. A package
    // that cannot be compiled fails with compilationFailed, leaving nothing behind (a path with
    // nothing there fails with fileMissingOrCorrupt).
    static std::filesystem::path compileModel(const std::filesystem::path& modelPackage);

    const ModelDescription& modelDescription() const noexcept { return description_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }

    std::shared_ptr<FeatureProvider> prediction(const FeatureProvider& input,
                                                const PredictionOptions& options = {}) const;
    std::shared_ptr<FeatureProvider> prediction(const FeatureProvider& input, ModelState& state,
                                                const PredictionOptions& options = {}) const;
    // The same predictions with the outputs as a map the caller owns, so their arrays can be
    // moved out rather than copied from a provider.
    Features predictionFeatures(const FeatureProvider& input,
                                const PredictionOptions& options = {}) const;
    Features predictionFeatures(const FeatureProvider& input, ModelState& state,
                                const PredictionOptions& options = {}) const;
    std::vector<std::shared_ptr<FeatureProvider>> predictions(
        const BatchProvider& inputs, const PredictionOptions& options = {}) const;

    // A fresh, zero-filled state for a stateful model.
    std::shared_ptr<ModelState> makeState() const;

  protected:
    Model(ModelDescription description, ModelConfiguration configuration);

    // Computes every output. Must read all inputs before returning; may run concurrently.
    // state is the locked state of a stateful call, else null.
    virtual Features evaluate(const FeatureProvider& input, ModelState* state) const = 0;
    // Whether predictions may name output backings; one that does not is refused before it runs.
    virtual bool acceptsOutputBackings() const noexcept { return true; }

  private:
    Features run(const FeatureProvider& input, ModelState* state,
                 const PredictionOptions& options) const;

    ModelDescription description_;
    ModelConfiguration configuration_;
};

}  // namespace platform::ml
