#pragma once
// The interpreter's values: dense row-major tensors. Floating types compute in float (half
// results are rounded to half after every operation); integers and booleans in int32.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/MultiArray.hpp"
#include "ml/MultiArrayDataType.hpp"

namespace platform::ml::detail {

enum class ElemType { fp16, fp32, int32, boolean };

inline bool isFloat(ElemType t) { return t == ElemType::fp16 || t == ElemType::fp32; }
const char* elemTypeName(ElemType t);

struct Tensor {
    ElemType type = ElemType::fp32;
    Shape shape;
    std::vector<float> f;         // floating types
    std::vector<std::int32_t> i;  // int32 and bool

    static Tensor zeros(ElemType type, Shape shape);
    std::int64_t count() const;
    bool floating() const { return isFloat(type); }
    double at(std::int64_t k) const { return floating() ? f[k] : i[k]; }
    // The same elements in another type (half rounding, truncation towards zero, 0/1 bools).
    Tensor convertedTo(ElemType target) const;
};

using TensorPtr = std::shared_ptr<const Tensor>;

std::int64_t elementCount(const Shape& shape);

// A multi-array over the tensor's own storage (float32 or int32); valid while the tensor is.
MultiArray storageView(const Tensor& t);
// A tensor of the given type with the elements of any multi-array.
Tensor tensorFromArray(const MultiArray& array,
                       ElemType type);  // throws invalidInput on overflow or negatives

}  // namespace platform::ml::detail
