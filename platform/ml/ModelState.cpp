/*
 * Hands a named state array to caller code under the state's mutex; bufferLocked itself takes no
 * lock and expects the caller to hold it.
 */
#include "ml/ModelState.hpp"

#include "ml/MLError.hpp"

namespace platform::ml {

void ModelState::withMultiArray(const std::string& name,
                                const std::function<void(MultiArray&)>& body) {
    std::lock_guard lock(mutex_);
    body(bufferLocked(name));
}

MultiArray& ModelState::bufferLocked(const std::string& name) {
    auto it = buffers_.find(name);
    if (it == buffers_.end()) throw MLError::missingFeature("the state has no array named " + name);
    return it->second;
}

}  // namespace platform::ml
