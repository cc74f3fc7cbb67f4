#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

std::vector<Tensor> gather(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr indices = c.tensor("indices");
    if (indices->floating()) c.invalid("gather indices must be integers");
    if (x->shape.empty()) c.invalid("gather needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    // The first batch_dims axes of x and of the indices are paired, not gathered over.
    std::int64_t batchDims = c.intScalar("batch_dims", 0);
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(indices->shape.size());
    const auto batch = static_cast<std::size_t>(batchDims);
    if (batchDims < 0 || batch > axis || batch > indices->shape.size()) {
        c.invalid("batch_dims " + std::to_string(batchDims) + " must lie within the axis and " +
                  "the indices' rank");
    }
    for (std::size_t d = 0; d < batch; ++d) {
        if (x->shape[d] != indices->shape[d]) {
            throw MLError::shapeMismatch(c.statement().label() + ": batch axes of " +
                                         describeShape(x->shape) + " and indices " +
                                         describeShape(indices->shape) + " differ");
        }
    }
    const std::int64_t n = x->shape[axis];
    const std::int64_t batches = product(x->shape, 0, batch);
    const std::int64_t outer = product(x->shape, batch, axis);  // per batch
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    const std::int64_t perBatch = product(indices->shape, batch, indices->shape.size());
    Shape outShape(x->shape.begin(), x->shape.begin() + static_cast<std::ptrdiff_t>(axis));
    outShape.insert(outShape.end(), indices->shape.begin() + static_cast<std::ptrdiff_t>(batch),
                    indices->shape.end());
    outShape.insert(outShape.end(), x->shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1,
                    x->shape.end());
    const std::int64_t total =
        checkedMul(c,
                   checkedMul(c, checkedMul(c, batches, outer, "the gathered size"), perBatch,
                              "the gathered size"),
                   inner, "the gathered size");
    (void)elementCount(outShape);
    IndexTable index;
    index.reserve(static_cast<std::size_t>(total));
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t t = 0; t < perBatch; ++t) {
                const std::int32_t g = indices->i[static_cast<std::size_t>(b * perBatch + t)];
                const std::int64_t j = g < 0 ? g + n : g;
                if (j < 0 || j >= n) {
                    throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                                   std::to_string(g) + " outside axis of size " +
                                                   std::to_string(n));
                }
                const std::int64_t base = ((b * outer + o) * n + j) * inner;
                for (std::int64_t k = 0; k < inner; ++k) index.push_back(base + k);
            }
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

}  // namespace

void addIndexOps(OpTable& table) {
    table["gather"] = {gather, {"x", "indices"}};
}

}  // namespace platform::ml::detail
