/*
 * Implements the matmul and linear operations and registers them in the operation table. When no
 * operand is floating, the product stays in int32: each dot product is summed in 64 bits, and each
 * result is saturated to the int32 range. Otherwise, integer operands are converted to fp32 and
 * each matrix is handed to cblas_sgemm. matmul treats a rank-1 operand as a row or column,
 * broadcasts the leading batch axes through broadcastShapes and forEachBroadcast, and then drops
 * the added axis. linear multiplies every row of x by the transposed weight, and sgemm adds onto
 * any bias already copied into the output.
 */
#include "ml/detail/OpSupport.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- matrix products ----

// An integer product, exact in 64 bits and saturated to int32.
std::int32_t saturated(std::int64_t v) {
    // Clamps the exact 64-bit sum into int32: 3000000000 becomes 2147483647, and -3000000000
    // becomes -2147483648.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Callers pass int32 elements, so a * b itself always fits in 64 bits, and only the running
// addition can overflow.
std::int64_t addProduct(std::int64_t sum, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // The addition overflows only in the direction of the product's sign, so that sign picks the
    // limit the sum is pinned to.
    if (__builtin_add_overflow(sum, a * b, &r)) return (a * b > 0) ? INT64_MAX : INT64_MIN;
    return r;
}

// The operand as a product reads it: the tensor itself when it is floating or the product is an
// integer one (a weight is used where it lies, not copied per call), else its float conversion
// kept in `converted`.
const Tensor& operand(const Tensor& t, bool integer, Tensor& converted) {
    if (integer || t.floating()) return t;
    converted = t.convertedTo(ElemType::fp32);
    return converted;
}

std::vector<Tensor> matmul(const OpContext& c) {
    TensorPtr xIn = c.tensor("x");
    TensorPtr yIn = c.tensor("y");
    // Integers stay integers: through float they would be exact only below 2^24.
    const bool integer = !xIn->floating() && !yIn->floating();
    // These are declared in this scope so that the references operand returns stay valid for the
    // whole product.
    Tensor xConverted;
    Tensor yConverted;
    const Tensor& x = operand(*xIn, integer, xConverted);
    const Tensor& y = operand(*yIn, integer, yConverted);
    bool tx = c.flag("transpose_x", false);
    bool ty = c.flag("transpose_y", false);
    // Checked before any shape indexing, since the last two axes are read below.
    if (x.shape.empty() || y.shape.empty()) c.invalid("matmul needs tensors of rank 1 or more");
    const bool xVector = x.shape.size() == 1;
    const bool yVector = y.shape.size() == 1;
    Shape xShape = x.shape;
    Shape yShape = y.shape;
    // A vector x is read as a single row [1, k], and a transpose flag means nothing for it.
    if (xVector) {
        xShape.insert(xShape.begin(), 1);
        tx = false;
    }
    // A vector y is read as a single column [k, 1].
    if (yVector) {
        yShape.push_back(1);
        ty = false;
    }
    const std::size_t rx = xShape.size();
    const std::size_t ry = yShape.size();
    // The transpose flags only change which stored axis is m, k or n. For example, x [2, 3, 4]
    // untransposed gives m = 3 and k = 4, and transposed it gives m = 4 and k = 3.
    const std::int64_t m = tx ? xShape[rx - 1] : xShape[rx - 2];
    const std::int64_t kx = tx ? xShape[rx - 2] : xShape[rx - 1];
    const std::int64_t ky = ty ? yShape[ry - 1] : yShape[ry - 2];
    const std::int64_t n = ty ? yShape[ry - 2] : yShape[ry - 1];
    if (kx != ky) {
        throw MLError::shapeMismatch(c.statement().label() + ": cannot multiply " +
                                     describeShape(xShape) + " by " + describeShape(yShape));
    }
    // The batch axes are all but the last two, and they broadcast like elementwise shapes. For
    // example, [2, 1] and [5] give [2, 5].
    const Shape bx(xShape.begin(), xShape.end() - 2);
    const Shape by(yShape.begin(), yShape.end() - 2);
    const Shape batch = broadcastShapes(c, bx, by);
    Shape outShape = batch;
    outShape.push_back(m);
    outShape.push_back(n);
    // A float product writes every output element itself, unless the inner axis is empty.
    Tensor out = integer  ? Tensor::zeros(ElemType::int32, outShape)
                 : kx > 0 ? Tensor::unset(ElemType::fp32, outShape)
                          : Tensor::zeros(ElemType::fp32, outShape);
    // These are element counts of one stored matrix. forEachBroadcast yields the index of the
    // matrix in each batch, so ia * xMat is where that matrix starts.
    const std::int64_t xMat = xShape[rx - 2] * xShape[rx - 1];
    const std::int64_t yMat = yShape[ry - 2] * yShape[ry - 1];
    if (integer) {
        // The row lengths of the matrices as stored, unchanged by transposition. A transposed x is
        // stored [k, m], so element (i, p) sits at p * ldx + i.
        const std::int64_t ldx = xShape[rx - 1];
        const std::int64_t ldy = yShape[ry - 1];
        forEachBroadcast(batch, bx, by, [&](std::int64_t b, std::int64_t ia, std::int64_t ib) {
            const std::int32_t* xs = x.i.data() + ia * xMat;
            const std::int32_t* ys = y.i.data() + ib * yMat;
            for (std::int64_t i = 0; i < m; ++i) {
                for (std::int64_t j = 0; j < n; ++j) {
                    std::int64_t sum = 0;
                    for (std::int64_t p = 0; p < kx; ++p) {
                        sum = addProduct(sum, tx ? xs[p * ldx + i] : xs[i * ldx + p],
                                         ty ? ys[j * ldy + p] : ys[p * ldy + j]);
                    }
                    // Output matrices lie one after another in batch order, each m * n elements
                    // long.
                    out.i[b * m * n + i * n + j] = saturated(sum);
                }
            }
        });
    } else if (m > 0 && n > 0) {
        forEachBroadcast(batch, bx, by, [&](std::int64_t b, std::int64_t ia, std::int64_t ib) {
            // For row-major sgemm, the leading dimensions are the stored row lengths whatever the
            // transpose flags. A beta of 0 makes sgemm ignore the unset contents of out.
            cblas_sgemm(CblasRowMajor, tx ? CblasTrans : CblasNoTrans,
                        ty ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                        static_cast<int>(kx), 1.0f, x.f.data() + ia * xMat,
                        static_cast<int>(xShape[rx - 1]), y.f.data() + ib * yMat,
                        static_cast<int>(yShape[ry - 1]), 0.0f, out.f.data() + b * m * n,
                        static_cast<int>(n));
        });
    }
    // Removes the axes added for vectors. For example, x [4] by y [4, 5] computes [1, 5] and
    // returns [5].
    if (xVector) out.shape.erase(out.shape.end() - 2);
    if (yVector) out.shape.pop_back();
    return resultsOf(std::move(out));
}

std::vector<Tensor> linear(const OpContext& c) {
    TensorPtr xIn = c.tensor("x");
    TensorPtr wIn = c.tensor("weight");
    // An integer bias is kept too, but a floating one moves the whole product to fp32.
    const bool integer =
        !xIn->floating() && !wIn->floating() && (!c.has("bias") || !c.tensor("bias")->floating());
    Tensor xConverted;
    Tensor wConverted;
    const Tensor& x = operand(*xIn, integer, xConverted);
    const Tensor& w = operand(*wIn, integer, wConverted);
    // The weight is [n, k], and its second axis must equal x's last axis.
    if (x.shape.empty() || w.shape.size() != 2 || w.shape[1] != x.shape.back()) {
        throw MLError::shapeMismatch(c.statement().label() + ": input " + describeShape(x.shape) +
                                     " does not fit weight " + describeShape(w.shape));
    }
    const std::int64_t k = w.shape[1];
    const std::int64_t n = w.shape[0];
    // All leading axes of x are flattened into rows. For example, x [2, 3, 4] gives m = 6 rows of
    // k = 4.
    const std::int64_t m = product(x.shape, 0, x.shape.size() - 1);
    // sgemm takes int dimensions.
    if (m > INT32_MAX) c.invalid("more rows than one matrix product takes");
    Shape outShape = x.shape;
    outShape.back() = n;
    if (integer) {
        Tensor out = Tensor::zeros(ElemType::int32, outShape);
        TensorPtr bias = c.has("bias") ? c.tensor("bias") : nullptr;
        if (bias && bias->count() != n) {
            throw MLError::shapeMismatch(c.statement().label() + ": bias " +
                                         describeShape(bias->shape) + " does not fit weight " +
                                         describeShape(w.shape));
        }
        for (std::int64_t r = 0; r < m; ++r) {
            for (std::int64_t j = 0; j < n; ++j) {
                // The bias seeds each sum, so it goes through the same saturation as the products.
                std::int64_t sum = bias ? bias->i[j] : 0;
                for (std::int64_t p = 0; p < k; ++p) {
                    sum = addProduct(sum, x.i[r * k + p], w.i[j * k + p]);
                }
                out.i[r * n + j] = saturated(sum);
            }
        }
        return resultsOf(std::move(out));
    }
    // With a bias every row is set from it below, so only an unbiased output starts at zero.
    const bool biased = c.has("bias");
    Tensor out =
        biased ? Tensor::unset(ElemType::fp32, outShape) : Tensor::zeros(ElemType::fp32, outShape);
    if (biased) {
        TensorPtr bIn = c.tensor("bias");
        Tensor bConverted;
        // Passing false always converts an integer bias to fp32, since this path is a float
        // product.
        const Tensor& b = operand(*bIn, false, bConverted);
        if (b.count() != n) {
            throw MLError::shapeMismatch(c.statement().label() + ": bias " +
                                         describeShape(b.shape) + " does not fit weight " +
                                         describeShape(w.shape));
        }
        // Each row of the output starts as a copy of the bias.
        for (std::int64_t r = 0; r < m; ++r)
            std::copy(b.f.begin(), b.f.end(), out.f.begin() + r * n);
    }
    // A beta of 1 adds the product onto the bias or the zeros. The weight is stored [n, k] and
    // passed transposed with leading dimension k. When k is 0, the output stays the bias or zero.
    if (m > 0 && n > 0 && k > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                    static_cast<int>(n), static_cast<int>(k), 1.0f, x.f.data(), static_cast<int>(k),
                    w.f.data(), static_cast<int>(k), 1.0f, out.f.data(), static_cast<int>(n));
    }
    return resultsOf(std::move(out));
}

}  // namespace

// Each entry pairs an operation's function with the argument names listed for it.
void addMatrixOps(OpTable& table) {
    table["matmul"] = {matmul, {"x", "y"}};
    table["linear"] = {linear, {"x", "weight"}};
}

}  // namespace platform::ml::detail
