/*
 * Wraps a function as a Model. The constructor refuses an empty function, so evaluate can call it
 * without checking; evaluate passes the input and state through unchanged.
 */
#include "ml/CallableModel.hpp"

#include "ml/MLError.hpp"

namespace platform::ml {

CallableModel::CallableModel(ModelDescription description, Function function,
                             ModelConfiguration configuration, CallableModelOptions options)
    : Model(std::move(description), configuration),
      function_(std::move(function)),
      options_(options) {
    if (!function_) throw MLError::invalidInput("a callable model needs a function");
}

Model::Features CallableModel::evaluate(const FeatureProvider& input, ModelState* state) const {
    return function_(input, state);
}

}  // namespace platform::ml
