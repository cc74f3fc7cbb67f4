#pragma once
// A model assembled in memory: a description plus a function that computes the outputs.
// The function must itself be safe to call from several threads at once.
#include <functional>

#include "ml/Model.hpp"

namespace platform::ml {

struct CallableModelOptions {
    // False: a prediction with output backings fails with MLError (invalidInput) before the
    // function runs, as a model that cannot write into caller-owned arrays does.
    bool acceptsOutputBackings = true;
};

class CallableModel final : public Model {
  public:
    using Function = std::function<Features(const FeatureProvider& input, ModelState* state)>;

    CallableModel(ModelDescription description, Function function,
                  ModelConfiguration configuration = {}, CallableModelOptions options = {});

    static std::shared_ptr<CallableModel> make(ModelDescription description, Function function,
                                               ModelConfiguration configuration = {},
                                               CallableModelOptions options = {}) {
        return std::make_shared<CallableModel>(std::move(description), std::move(function),
                                               configuration, options);
    }

  protected:
    Features evaluate(const FeatureProvider& input, ModelState* state) const override;
    bool acceptsOutputBackings() const noexcept override { return options_.acceptsOutputBackings; }

  private:
    Function function_;
    CallableModelOptions options_;
};

}  // namespace platform::ml
