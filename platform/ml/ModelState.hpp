#pragma once
// The state a stateful model carries from one prediction to the next. Made by the model;
// one prediction at a time uses it (others wait).
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ml/MultiArray.hpp"

namespace platform::ml {

class ModelState {
  public:
    explicit ModelState(std::map<std::string, MultiArray> buffers) : buffers_(std::move(buffers)) {}
    ModelState(const ModelState&) = delete;
    ModelState& operator=(const ModelState&) = delete;

    // Gives body the state's array of that name, while no prediction uses the state.
    void withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body);

    // For model implementations: the lock a prediction holds and the arrays it may touch.
    std::mutex& mutex() noexcept { return mutex_; }
    MultiArray& bufferLocked(const std::string& name);

  private:
    std::mutex mutex_;
    std::map<std::string, MultiArray> buffers_;
};

}  // namespace platform::ml
