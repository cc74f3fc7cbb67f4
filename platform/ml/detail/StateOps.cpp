/*
 * Three operations on a state buffer the context names: read_state copies it out as a tensor,
 * while coreml_update_state and write_state copy a tensor of exactly its shape into it. Only the
 * update also returns the value it wrote.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- state ----

std::vector<Tensor> readState(const OpContext& c) {
    const MultiArray& buffer = c.stateBuffer("input");
    return resultsOf(
        tensorFromArray(buffer, buffer.dataType() == MultiArrayDataType::float16 ? ElemType::fp16
                                : buffer.dataType() == MultiArrayDataType::int32 ? ElemType::int32
                                                                                 : ElemType::fp32));
}

std::vector<Tensor> updateState(const OpContext& c) {
    MultiArray& buffer = c.stateBuffer("state");
    TensorPtr v = c.tensor("value");
    // The shape must match exactly; no broadcasting or reshaping is done.
    if (v->shape != buffer.shape()) {
        throw MLError::shapeMismatch(c.statement().label() + ": value " + describeShape(v->shape) +
                                     " does not fit state " + buffer.shapeDescription());
    }
    // The view presents the tensor as float32 or int32; the copy writes it into the buffer's own
    // element type.
    MultiArray::copy(storageView(*v), buffer);
    // A copy of the value is the result, so later statements can read what was stored.
    return resultsOf(Tensor(*v));
}

// The state write of stateful programs: no result, the state keeps the value after the call.
std::vector<Tensor> writeState(const OpContext& c) {
    MultiArray& buffer = c.stateBuffer("input");
    TensorPtr v = c.tensor("data");
    if (v->shape != buffer.shape()) {
        throw MLError::shapeMismatch(c.statement().label() + ": data " + describeShape(v->shape) +
                                     " does not fit state " + buffer.shapeDescription());
    }
    MultiArray::copy(storageView(*v), buffer);
    return {};
}

}  // namespace

void addStateOps(OpTable& table) {
    table["read_state"] = {readState, {"input"}};
    table["coreml_update_state"] = {updateState, {"state", "value"}};
    table["write_state"] = {writeState, {"input", "data"}};
}

}  // namespace platform::ml::detail
