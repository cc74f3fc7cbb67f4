#pragma once
// A model assembled in memory: a description plus a function that computes the outputs.
// The function must itself be safe to call from several threads at once.
#include <functional>

#include "ml/Model.hpp"

namespace platform::ml {

class CallableModel final : public Model {
  public:
    using Function = std::function<Features(const FeatureProvider& input, ModelState* state)>;

    CallableModel(ModelDescription description, Function function,
                  ModelConfiguration configuration = {});

    static std::shared_ptr<CallableModel> make(ModelDescription description, Function function,
                                               ModelConfiguration configuration = {}) {
        return std::make_shared<CallableModel>(std::move(description), std::move(function),
                                               configuration);
    }

  protected:
    Features evaluate(const FeatureProvider& input, ModelState* state) const override;

  private:
    Function function_;
};

}  // namespace platform::ml
