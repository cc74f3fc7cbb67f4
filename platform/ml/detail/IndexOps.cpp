/*
 * Implements gather, gather_along_axis, gather_nd, three scatter forms and slice_update,
 * registered by name through addIndexOps. Each handler reads its inputs from an OpContext, checks
 * ranks, axes and shapes, then turns every element it touches into a flat row-major offset.
 * Gathers collect one offset per output element into an IndexTable and hand it to pick with the
 * output shape. Scatters copy data into a Scatter and call apply(to, from) once per updated
 * element, in index order, then take result() once at the end. Negative indices are folded by
 * indexWithin, and gather_nd and scatter_nd share the NdIndexing layout.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// Output shape is x[:axis] + indices[batch_dims:] + x[axis+1:]; the offsets are built in that
// order, outermost axes first.
std::vector<Tensor> gather(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr indices = c.tensor("indices");
    // Checked before any index is read, because the loops below read only the integer storage i.
    if (indices->floating()) c.invalid("gather indices must be integers");
    if (x->shape.empty()) c.invalid("gather needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    // The first batch_dims axes of x and of the indices are paired, not gathered over.
    std::int64_t batchDims = c.intScalar("batch_dims", 0);
    // A negative batch_dims counts back from the indices' rank: -1 with indices of rank 2 gives 1.
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(indices->shape.size());
    const auto batch = static_cast<std::size_t>(batchDims);
    // Rechecked after the adjustment, since -3 against rank 2 is still negative; batch must not
    // pass axis, so the batch axes all lie before the gathered one.
    if (batchDims < 0 || batch > axis || batch > indices->shape.size()) {
        c.invalid("batch_dims " + std::to_string(batchDims) + " must lie within the axis and " +
                  "the indices' rank");
    }
    // Batch axis d of x pairs lane by lane with batch axis d of the indices, so their sizes must
    // be equal.
    for (std::size_t d = 0; d < batch; ++d) {
        if (x->shape[d] != indices->shape[d]) {
            throw MLError::shapeMismatch(c.statement().label() + ": batch axes of " +
                                         describeShape(x->shape) + " and indices " +
                                         describeShape(indices->shape) + " differ");
        }
    }
    // Within a batch, each element of x splits as (outer, n, inner) around the axis. Example: x
    // [2,3,4], axis 1, batch 0 gives batches 1, outer 2, n 3, inner 4.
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
    // batches*outer is the size of x[:axis], and perBatch and inner cover the other two parts, so
    // total equals the output's element count; every product is passed through checkedMul.
    const std::int64_t total =
        checkedMul(c,
                   checkedMul(c, checkedMul(c, batches, outer, "the gathered size"), perBatch,
                              "the gathered size"),
                   inner, "the gathered size");
    (void)elementCount(outShape);
    IndexTable index;
    index.reserve(static_cast<std::size_t>(total));
    // Loop order matches the output shape, so push_back lays the offsets out in output order.
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t t = 0; t < perBatch; ++t) {
                // The index read depends on b and t but not on o, so each index row is reused for
                // every outer position.
                const std::int32_t g = indices->i[static_cast<std::size_t>(b * perBatch + t)];
                // Example with n 3: g 2 and g -1 both give j 2; with outer 0 and inner 4 that is
                // base (0*3+2)*4 = 8, selecting offsets 8 to 11 of x.
                const std::int64_t j = g < 0 ? g + n : g;
                if (j < 0 || j >= n) {
                    throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                                   std::to_string(g) + " outside axis of size " +
                                                   std::to_string(n));
                }
                // Row-major offset of element (b, o, j, 0) of x seen as [batches, outer, n,
                // inner].
                const std::int64_t base = ((b * outer + o) * n + j) * inner;
                for (std::int64_t k = 0; k < inner; ++k) index.push_back(base + k);
            }
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

// An index along an axis of n: negatives count from the end (as programs before iOS17 write
// them; later ones never hold them); anything else outside fails.
std::int64_t indexWithin(const OpContext& c, std::int64_t g, std::int64_t n) {
    // Example with n 5: g -1 gives 4, g 4 stays 4, g -6 gives -1 and g 5 stays 5, and both of
    // those throw.
    const std::int64_t j = g < 0 ? g + n : g;
    if (j < 0 || j >= n) {
        throw MLError::indexOutOfRange(c.statement().label() + ": index " + std::to_string(g) +
                                       " outside axis of size " + std::to_string(n));
    }
    return j;
}

// Fetches the "indices" input and rejects a floating one, so callers may read its integer storage
// i.
TensorPtr indexTensor(const OpContext& c) {
    TensorPtr indices = c.tensor("indices");
    if (indices->floating()) c.invalid("indices must be integers");
    return indices;
}

[[noreturn]] void indexShapeMismatch(const OpContext& c, const Shape& x, const Shape& indices) {
    throw MLError::shapeMismatch(c.statement().label() + ": indices " + describeShape(indices) +
                                 " do not fit " + describeShape(x));
}

// For the *_along_axis operations: indices of x's rank, equal to x's sizes off the axis.
std::size_t alongAxis(const OpContext& c, const Shape& x, const Shape& indices) {
    // The rank must be at least 1 before the axis is normalized against it.
    if (x.empty()) c.invalid("needs a tensor of rank 1 or more");
    const auto axis = static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x.size()));
    if (indices.size() != x.size()) indexShapeMismatch(c, x, indices);
    for (std::size_t d = 0; d < x.size(); ++d) {
        if (d != axis && indices[d] != x[d]) indexShapeMismatch(c, x, indices);
    }
    return axis;
}

// The output has the indices' shape, and k walks the indices and the output together in row-major
// order. Example: x [2,3], axis 1, indices {{2,0},{1,1}} give offsets 2, 0, 4, 4.
std::vector<Tensor> gatherAlongAxis(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr indices = indexTensor(c);
    const std::size_t axis = alongAxis(c, x->shape, indices->shape);
    const std::int64_t n = x->shape[axis];
    const std::int64_t m = indices->shape[axis];
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    IndexTable index(static_cast<std::size_t>(indices->count()));
    std::size_t k = 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < m; ++j) {
            for (std::int64_t i = 0; i < inner; ++i, ++k) {
                // Only the axis coordinate comes from the index; o and i keep their positions, so
                // (o, j, i) reads x at (o, index, i).
                index[k] = (o * n + indexWithin(c, indices->i[k], n)) * inner + i;
            }
        }
    }
    return resultsOf(pick(*x, indices->shape, index));
}

// What gather_nd and scatter_nd share: index rows of length k address the axes after the
// batch axes; each selects a block of `block` elements.
struct NdIndexing {
    std::int64_t batches = 1;   // product of the batch axes
    std::int64_t rows = 0;      // index rows per batch
    std::int64_t depth = 0;     // k
    std::int64_t block = 1;     // elements each row selects
    std::int64_t perBatch = 0;  // elements of x per batch
    Shape outShape;             // indices.shape[:-1] + x.shape[batch + k:]
};

// Example: x [4,5,6], indices [3,2], batch 0 give depth 2, rows 3, block 6, perBatch 120 and
// outShape [3,6].
NdIndexing ndIndexing(const OpContext& c, const Shape& x, const Shape& indices,
                      std::int64_t batchDims) {
    NdIndexing nd;
    if (indices.empty()) c.invalid("indices need a last axis holding the index rows");
    const auto batch = static_cast<std::size_t>(batchDims);
    nd.depth = indices.back();
    // batch must leave the last indices axis free for the rows, and a row can address at most the
    // axes of x after the batch axes.
    if (batchDims < 0 || batch >= indices.size() ||
        nd.depth > static_cast<std::int64_t>(x.size()) - batchDims) {
        indexShapeMismatch(c, x, indices);
    }
    for (std::size_t d = 0; d < batch; ++d) {
        if (x[d] != indices[d]) indexShapeMismatch(c, x, indices);
    }
    nd.batches = product(x, 0, batch);
    // Every indices axis after the batch axes except the last counts rows.
    nd.rows = product(indices, batch, indices.size() - 1);
    const std::size_t rest = batch + static_cast<std::size_t>(nd.depth);
    // The axes after the addressed ones form the block each row copies whole.
    nd.block = product(x, rest, x.size());
    nd.perBatch = product(x, batch, x.size());
    nd.outShape.assign(indices.begin(), indices.end() - 1);
    nd.outShape.insert(nd.outShape.end(), x.begin() + static_cast<std::ptrdiff_t>(rest), x.end());
    (void)elementCount(nd.outShape);
    return nd;
}

// Offset (in x) of the block index row r of batch b selects.
std::int64_t ndOffset(const OpContext& c, const Shape& x, std::int64_t batchDims,
                      const NdIndexing& nd, const std::int32_t* row, std::int64_t b) {
    // Horner form of the row-major offset over the addressed axes. Example: x [4,5,6], row {2,3}
    // gives (0*4+2)*5+3 = 13, times block 6 = 78.
    std::int64_t offset = 0;
    for (std::int64_t t = 0; t < nd.depth; ++t) {
        const std::int64_t n = x[static_cast<std::size_t>(batchDims + t)];
        offset = offset * n + indexWithin(c, row[t], n);
    }
    return b * nd.perBatch + offset * nd.block;
}

std::vector<Tensor> gatherNd(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr indices = indexTensor(c);
    const std::int64_t batchDims = c.intScalar("batch_dims", 0);
    const NdIndexing nd = ndIndexing(c, x->shape, indices->shape, batchDims);
    IndexTable index;
    index.reserve(static_cast<std::size_t>(elementCount(nd.outShape)));
    for (std::int64_t b = 0; b < nd.batches; ++b) {
        for (std::int64_t r = 0; r < nd.rows; ++r) {
            // Rows are stored one after another, depth integers each, with batches outermost.
            const std::int32_t* row = indices->i.data() + (b * nd.rows + r) * nd.depth;
            const std::int64_t base = ndOffset(c, x->shape, batchDims, nd, row, b);
            for (std::int64_t k = 0; k < nd.block; ++k) index.push_back(base + k);
        }
    }
    return resultsOf(pick(*x, nd.outShape, index));
}

// Chooses how Scatter::apply combines an update with the value already in the copy of data.
enum class ScatterMode { update, add, sub, mul, div, max, min };

ScatterMode scatterMode(const OpContext& c) {
    // A missing mode attribute defaults to add.
    const std::string mode = c.text("mode", "add");
    static const std::pair<const char*, ScatterMode> kModes[] = {
        {"update", ScatterMode::update}, {"add", ScatterMode::add}, {"sub", ScatterMode::sub},
        {"mul", ScatterMode::mul},       {"div", ScatterMode::div}, {"max", ScatterMode::max},
        {"min", ScatterMode::min},
    };
    for (const auto& [name, m] : kModes) {
        if (mode == name) return m;
    }
    // Any name not in the table above fails here.
    c.invalid("unknown scatter mode '" + mode + "'");
}

// Writes or combines update values into a copy of data, in index order: accumulating modes
// apply every duplicate, update keeps the last.
class Scatter {
  public:
    // out_ starts as a copy of data, so elements no index reaches keep data's values.
    Scatter(const OpContext& c, const Tensor& data, const Tensor& updates)
        : c_(c), mode_(scatterMode(c)), out_(data) {
        // Updates of another type are converted once into converted_, a member, so updates_ stays
        // pointing at storage the Scatter itself holds.
        if (updates.type == data.type) {
            updates_ = &updates;
        } else {
            converted_ = updates.convertedTo(data.type);
            updates_ = &converted_;
        }
    }
    void apply(std::int64_t to, std::int64_t from) {
        // The branch follows data's type, since updates were brought to that type in the
        // constructor.
        if (out_.floating()) {
            float& d = out_.f[to];
            const float u = updates_->f[from];
            switch (mode_) {
                case ScatterMode::update: d = u; break;
                case ScatterMode::add: d += u; break;
                case ScatterMode::sub: d -= u; break;
                case ScatterMode::mul: d *= u; break;
                case ScatterMode::div: d /= u; break;
                case ScatterMode::max: d = std::max(d, u); break;
                case ScatterMode::min: d = std::min(d, u); break;
            }
            return;
        }
        // Widened to 64 bits, the result of any add, subtract or multiply of two 32-bit values
        // fits before it is clamped.
        std::int32_t& d = out_.i[to];
        const std::int64_t u = updates_->i[from];
        std::int64_t r = d;
        switch (mode_) {
            case ScatterMode::update: r = u; break;
            case ScatterMode::add: r += u; break;
            case ScatterMode::sub: r -= u; break;
            case ScatterMode::mul: r *= u; break;
            // Integer division truncates toward zero: 7 divided by -2 gives -3.
            case ScatterMode::div:
                if (u == 0) c_.invalid("integer division by zero");
                r /= u;
                break;
            case ScatterMode::max: r = std::max(r, u); break;
            case ScatterMode::min: r = std::min(r, u); break;
        }
        // The result is clamped to the range heldRange gives for the output type, so an add past
        // the top stays at the highest value.
        const IntRange range = heldRange(out_.type);
        d = static_cast<std::int32_t>(std::clamp(r, range.lowest, range.highest));
    }
    // out_ is moved out, so this comes once, after every apply call.
    Tensor result() {
        roundToOwnType(out_);
        return std::move(out_);
    }

  private:
    const OpContext& c_;
    ScatterMode mode_;
    Tensor out_;
    Tensor converted_;
    const Tensor* updates_ = nullptr;
};

[[noreturn]] void updatesMismatch(const OpContext& c, const Shape& updates, const Shape& wanted) {
    throw MLError::shapeMismatch(c.statement().label() + ": updates " + describeShape(updates) +
                                 " should be " + describeShape(wanted));
}

// Example: data [3,2], axis 0, indices {2,2}, updates [2,2] give outer 1, n 3, m 2, inner 2; both
// update rows land at offset 4, where add sums them and update keeps the second.
std::vector<Tensor> scatterOp(const OpContext& c) {
    TensorPtr data = c.tensor("data");
    TensorPtr indices = indexTensor(c);
    TensorPtr updates = c.tensor("updates");
    if (data->shape.empty()) c.invalid("needs data of rank 1 or more");
    // Indices are a vector (or a scalar); each entry picks a whole slice along the axis.
    if (indices->shape.size() > 1) c.invalid("indices must be a vector");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), data->shape.size()));
    // updates keep data's shape except along the axis, where they take one slice per index.
    Shape wanted = data->shape;
    wanted[axis] = indices->count();
    if (updates->shape != wanted) updatesMismatch(c, updates->shape, wanted);
    const std::int64_t n = data->shape[axis];
    const std::int64_t m = indices->count();
    const std::int64_t outer = product(data->shape, 0, axis);
    const std::int64_t inner = product(data->shape, axis + 1, data->shape.size());
    Scatter scatter(c, *data, *updates);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t to = (o * n + indexWithin(c, indices->i[j], n)) * inner;
            // The source offset walks updates row-major as [outer, m, inner].
            const std::int64_t from = (o * m + j) * inner;
            for (std::int64_t i = 0; i < inner; ++i) scatter.apply(to + i, from + i);
        }
    }
    return resultsOf(scatter.result());
}

std::vector<Tensor> scatterAlongAxis(const OpContext& c) {
    TensorPtr data = c.tensor("data");
    TensorPtr indices = indexTensor(c);
    TensorPtr updates = c.tensor("updates");
    const std::size_t axis = alongAxis(c, data->shape, indices->shape);
    // Each update element pairs with the index at the same position, so the two shapes must be
    // equal.
    if (updates->shape != indices->shape) updatesMismatch(c, updates->shape, indices->shape);
    const std::int64_t n = data->shape[axis];
    const std::int64_t m = indices->shape[axis];
    const std::int64_t outer = product(data->shape, 0, axis);
    const std::int64_t inner = product(data->shape, axis + 1, data->shape.size());
    Scatter scatter(c, *data, *updates);
    std::int64_t k = 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < m; ++j) {
            for (std::int64_t i = 0; i < inner; ++i, ++k) {
                // k is the common position in the indices and updates; the index only replaces the
                // axis coordinate of the target.
                scatter.apply((o * n + indexWithin(c, indices->i[k], n)) * inner + i, k);
            }
        }
    }
    return resultsOf(scatter.result());
}

std::vector<Tensor> scatterNd(const OpContext& c) {
    TensorPtr data = c.tensor("data");
    TensorPtr indices = indexTensor(c);
    TensorPtr updates = c.tensor("updates");
    // batch_dims is fixed at 0, so there is one batch and the row offsets need no batch base.
    const NdIndexing nd = ndIndexing(c, data->shape, indices->shape, 0);
    if (updates->shape != nd.outShape) updatesMismatch(c, updates->shape, nd.outShape);
    Scatter scatter(c, *data, *updates);
    for (std::int64_t r = 0; r < nd.rows; ++r) {
        const std::int32_t* row = indices->i.data() + r * nd.depth;
        const std::int64_t to = ndOffset(c, data->shape, 0, nd, row, 0);
        // Update elements are read in row order, block elements each, matching outShape =
        // indices.shape[:-1] + data.shape[depth:].
        for (std::int64_t k = 0; k < nd.block; ++k) scatter.apply(to + k, r * nd.block + k);
    }
    return resultsOf(scatter.result());
}

std::vector<Tensor> sliceUpdate(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr update = c.tensor("update");
    const SliceSelection slice = selectSlice(c, x->shape);
    // Both the slice's outShape and its sizes are accepted as the update's shape.
    if (update->shape != slice.outShape && update->shape != slice.sizes) {
        updatesMismatch(c, update->shape, slice.outShape);
    }
    const IndexTable offsets = slice.offsets(x->shape);
    Tensor out = *x;
    // Converts only when the types differ; u then refers to whichever tensor holds values of x's
    // type.
    const Tensor converted = update->type == x->type ? Tensor{} : update->convertedTo(x->type);
    const Tensor& u = update->type == x->type ? *update : converted;
    // The k-th update element, in row-major order, is written at the k-th offset of the slice,
    // replacing the value in the copy of x.
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        if (out.floating()) {
            out.f[offsets[k]] = u.f[k];
        } else {
            out.i[offsets[k]] = u.i[k];
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace

// Each entry pairs a handler with the names of the inputs it takes.
void addIndexOps(OpTable& table) {
    table["gather"] = {gather, {"x", "indices"}};
    table["gather_along_axis"] = {gatherAlongAxis, {"x", "indices"}};
    table["gather_nd"] = {gatherNd, {"x", "indices"}};
    table["scatter"] = {scatterOp, {"data", "indices", "updates"}};
    table["scatter_along_axis"] = {scatterAlongAxis, {"data", "indices", "updates"}};
    table["scatter_nd"] = {scatterNd, {"data", "indices", "updates"}};
    table["slice_update"] = {sliceUpdate, {"x", "update", "begin", "end"}};
}

}  // namespace platform::ml::detail
