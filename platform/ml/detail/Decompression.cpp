/*
 * Expands the compressed constant operations of a model into dense tensors. The forms covered are
 * affine dequantization, an fp16-to-fp32 cast, lookup tables, sparse masks, block scales, and the
 * sparse combinations of the last three. evaluateDecompression picks the expansion by operation
 * name and gives it an Evaluation, which fetches operands from the ConstParams and reports
 * failures as file errors naming the statement. Operands are ConstOperand values backed by a
 * tensor or a weight blob. Large ones are read kChunk elements at a time through floatChunks or
 * Sequence, and each chunk is released once used. Results are built whole in memory and returned
 * as one tensor, or as a mask and values pair.
 */
#include "ml/detail/Decompression.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

std::int64_t ConstOperand::count() const {
    return tensor ? tensor->count() : static_cast<std::int64_t>(blob->count);
}

// Reads n elements from first as floats. Tensors go through at(), float blobs decode directly, and
// integer blobs go through ints and a conversion, which costs a temporary of n ints.
void ConstOperand::floats(std::int64_t first, std::int64_t n, float* out) const {
    if (tensor) {
        for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<float>(tensor->at(first + k));
    } else if (isFloat(type)) {
        blob->floats(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(n), out);
    } else {
        std::vector<std::int32_t> values(static_cast<std::size_t>(n));
        ints(first, n, values.data());
        for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<float>(values[k]);
    }
}

// Asking a floating tensor for integers is refused as a corrupt file rather than truncating the
// values.
void ConstOperand::ints(std::int64_t first, std::int64_t n, std::int32_t* out) const {
    if (tensor) {
        if (tensor->floating()) {
            throw MLError::fileMissingOrCorrupt("floating values where integers are needed");
        }
        std::copy_n(tensor->i.begin() + first, n, out);
    } else {
        blob->ints(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(n), out);
    }
}

// Only blob operands pass the range on; tensor operands have nothing to release.
void ConstOperand::release(std::int64_t first, std::int64_t n) const {
    if (blob) blob->release(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(n));
}

namespace {

// Because kChunk is a multiple of 8, every chunk starts on a byte for packed indices of any width:
// first * bits / 8 is exact.
constexpr std::int64_t kChunk = 1 << 14;  // elements decoded at a time; a multiple of 8

// The operation names that evaluateDecompression dispatches; isDecompression accepts exactly
// these.
const char* const kOperations[] = {
    "constexpr_affine_dequantize",
    "constexpr_cast",
    "constexpr_lut_to_dense",
    "constexpr_sparse_to_dense",
    "constexpr_blockwise_shift_scale",
    "constexpr_lut_to_sparse",
    "constexpr_sparse_blockwise_shift_scale",
};

// The context for one statement's expansion. It reads the statement's named constants and reports
// any fault as a corrupt model.mil, giving the statement's line and label.
class Evaluation {
  public:
    Evaluation(const Statement& st, const ConstParams& params) : st_(st), params_(params) {}

    // Never returns, so callers can use it as a check with no return after it.
    [[noreturn]] void bad(const std::string& what) const {
        throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(st_.line) + ": " +
                                            st_.label() + ": " + what);
    }

    std::optional<ConstOperand> optional(const std::string& key) const {
        try {
            // A failed lookup is rethrown through bad so the message carries the statement; the
            // function never falls off its end.
            return params_.operand(key);
        } catch (const MLError& e) {
            bad(key + ": " + e.what());
        }
    }

    ConstOperand need(const std::string& key) const {
        auto v = optional(key);
        if (!v) bad("lacks the constant " + key);
        return *v;
    }

    BudgetVector<float> allFloats(const ConstOperand& v) const {
        BudgetVector<float> out(static_cast<std::size_t>(v.count()));
        guarded([&] { v.floats(0, v.count(), out.data()); });
        return out;
    }

    // An integer read needs an integer operand; a floating one is refused by name before any
    // decoding.
    BudgetVector<std::int32_t> allInts(const ConstOperand& v, const std::string& key) const {
        if (isFloat(v.type)) bad(key + " must hold integers");
        BudgetVector<std::int32_t> out(static_cast<std::size_t>(v.count()));
        guarded([&] { v.ints(0, v.count(), out.data()); });
        return out;
    }

    // Small integer parameters: axes and shapes.
    std::vector<std::int64_t> intList(const std::string& key) const {
        const ConstOperand v = need(key);
        // More than 64 values is refused before decoding, which bounds how much a malformed
        // constant makes this read.
        if (v.count() > 64) bad(key + " holds more values than any shape");
        const auto values = allInts(v, key);
        return {values.begin(), values.end()};
    }

    std::optional<std::int64_t> intScalar(const std::string& key) const {
        // An absent constant gives nullopt. A present one must decode to exactly one value, so a
        // rank-0 constant and a one-element vector both serve.
        if (!optional(key)) return std::nullopt;
        const auto values = intList(key);
        if (values.size() != 1) bad(key + " must be a single integer");
        return values[0];
    }

    std::int64_t axis(std::int64_t a, std::size_t rank, const std::string& key) const {
        const auto r = static_cast<std::int64_t>(rank);
        // Accepts [-rank, rank) and wraps negatives: -1 with rank 4 becomes 3.
        if (a < -r || a >= r) {
            bad(key + " " + std::to_string(a) + " is outside rank " + std::to_string(rank));
        }
        return a < 0 ? a + r : a;
    }

    // Calls f(first, n, values) over the operand, a chunk at a time.
    template <class F>
    void floatChunks(const ConstOperand& v, F f) const {
        // The buffer holds one chunk, or the whole operand when that is smaller. Each chunk is
        // released right after f uses it, so f must not keep the pointer.
        std::vector<float> buffer(static_cast<std::size_t>(std::min(kChunk, v.count())));
        for (std::int64_t first = 0; first < v.count(); first += kChunk) {
            const std::int64_t n = std::min(kChunk, v.count() - first);
            guarded([&] { v.floats(first, n, buffer.data()); });
            f(first, n, buffer.data());
            v.release(first, n);
        }
    }

    template <class F>
    void guarded(F f) const {
        try {
            f();
        } catch (const MLError& e) {
            // Allocation failures and unsupported formats keep their own kinds. Every other
            // MLError becomes a corrupt-file error at this statement. Exceptions of other types
            // pass through untouched.
            if (e.kind() == MLError::Kind::allocationFailed ||
                e.kind() == MLError::Kind::unsupportedFormat) {
                throw;
            }
            bad(e.what());
        }
    }

    const Statement& st_;
    const ConstParams& params_;
};

// Reads an operand front to back, a chunk at a time.
template <class T>
class Sequence {
  public:
    Sequence(const Evaluation& e, const ConstOperand& v) : e_(e), v_(v) {}
    T next() {
        if (pos_ == buffer_.size()) {
            if (read_ >= v_.count()) e_.bad("reads past the end of its data");
            const std::int64_t n = std::min(kChunk, v_.count() - read_);
            // Releases the chunk just consumed before decoding the next one. On the first call the
            // buffer is empty, so the released range has zero length.
            v_.release(read_ - static_cast<std::int64_t>(buffer_.size()),
                       static_cast<std::int64_t>(buffer_.size()));
            buffer_.resize(static_cast<std::size_t>(n));
            e_.guarded([&] {
                if constexpr (std::is_same_v<T, float>) {
                    v_.floats(read_, n, buffer_.data());
                } else {
                    v_.ints(read_, n, buffer_.data());
                }
            });
            read_ += n;
            pos_ = 0;
        }
        return buffer_[pos_++];
    }

  private:
    const Evaluation& e_;
    const ConstOperand& v_;
    std::vector<T> buffer_;
    std::size_t pos_ = 0;
    std::int64_t read_ = 0;
};
using IntSequence = Sequence<std::int32_t>;
using FloatSequence = Sequence<float>;

// a * b for a result's size; refused when it overflows.
std::int64_t sizeProduct(const Evaluation& e, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) e.bad("the result's size overflows");
    return r;
}

// Sets element k of out from a float, rounded or saturated to out's type.
void store(Tensor& out, std::int64_t k, float v) {
    if (out.floating()) {
        out.f[static_cast<std::size_t>(k)] = roundedTo(out.type, v);
    } else {
        // NaN becomes 0. Other values are truncated toward zero and then clamped to the type's
        // range, so -3.7 becomes -3 and anything past the highest value becomes the highest.
        const IntRange r = heldRange(out.type);
        out.i[static_cast<std::size_t>(k)] = std::isnan(v)
                                                 ? 0
                                                 : static_cast<std::int32_t>(std::clamp<double>(
                                                       std::trunc(v), static_cast<double>(r.lowest),
                                                       static_cast<double>(r.highest)));
    }
}

std::string shapeText(const Shape& s) { return describeShape(s); }

// Row-major position counter over a shape.
struct Position {
    // Starts at all zeros and holds the shape by reference, so the shape must outlive the counter.
    explicit Position(const Shape& s) : shape(s), p(s.size(), 0) {}
    void advance() {
        // Increments the last axis and carries leftward: in shape [2,3], (0,2) becomes (1,0).
        // After the last element it wraps back to all zeros.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++p[d] < shape[d]) return;
            p[d] = 0;
        }
    }
    const Shape& shape;
    std::vector<std::int64_t> p;
};

// The floating type of a scale or table; what the results take.
ElemType floatType(const Evaluation& e, const ConstOperand& v, const std::string& key) {
    // Results built from a scale or table take this type, which is why an integer one is refused.
    if (!isFloat(v.type)) e.bad(key + " must be fp16 or fp32, not " + elemTypeName(v.type));
    return v.type;
}

// ---- affine dequantization and cast ----

std::vector<Tensor> affineDequantize(const Evaluation& e) {
    const ConstOperand q = e.need("quantized_data");
    const ConstOperand zp = e.need("zero_point");
    const ConstOperand scale = e.need("scale");
    if (q.type != ElemType::int8 && q.type != ElemType::uint8) {
        e.bad("quantized_data must be int8 or uint8");
    }
    if (q.shape.empty()) e.bad("quantized_data needs rank 1 or more");
    // axis defaults to 0 and may be negative. n is the length that a vector zero_point or scale
    // must have.
    const auto axis =
        static_cast<std::size_t>(e.axis(e.intScalar("axis").value_or(0), q.shape.size(), "axis"));
    const std::int64_t n = q.shape[axis];
    for (const auto* v : {&zp, &scale}) {
        // Each may be a one-value constant, which applies everywhere, or a vector of n values, one
        // per slice along the axis.
        if (v->shape.size() > 1 || (v->count() != 1 && v->count() != n)) {
            e.bad("zero_point and scale must be scalars or vectors of " + std::to_string(n) +
                  " along axis " + std::to_string(axis) + ", not " + shapeText(v->shape));
        }
    }
    Tensor out = Tensor::unset(floatType(e, scale, "scale"), q.shape);
    const auto zps = e.allFloats(zp);
    const auto scales = e.allFloats(scale);
    // inner is the element count past the axis. For shape [4,3,2] and axis 1 it is 2, so element 9
    // lies in slice (9 / 2) % 3 = 1.
    const std::int64_t inner = elementCount(Shape(q.shape.begin() + axis + 1, q.shape.end()));
    e.floatChunks(q, [&](std::int64_t first, std::int64_t count, const float* values) {
        for (std::int64_t k = 0; k < count; ++k) {
            // inner is 0 only when the data is empty, where the loop never runs; the test only
            // avoids dividing by it.
            const std::int64_t a = inner == 0 ? 0 : ((first + k) / inner) % n;
            const float z = zps[zps.size() == 1 ? 0 : static_cast<std::size_t>(a)];
            const float s = scales[scales.size() == 1 ? 0 : static_cast<std::size_t>(a)];
            store(out, first + k, (values[k] - z) * s);
        }
    });
    return resultsOf(std::move(out));
}

std::vector<Tensor> castConstant(const Evaluation& e) {
    const ConstOperand source = e.need("source_val");
    const std::string dtype = e.params_.text("output_dtype").value_or("");
    // Only fp16 to fp32 is accepted. floats already widens fp16 to float, so each chunk is copied
    // as it is.
    if (source.type != ElemType::fp16 || dtype != "fp32") {
        e.bad("casts fp16 to fp32 only, not " + std::string(elemTypeName(source.type)) + " to '" +
              dtype + "'");
    }
    Tensor out = Tensor::unset(ElemType::fp32, source.shape);
    e.floatChunks(source, [&](std::int64_t first, std::int64_t count, const float* values) {
        std::copy_n(values, count, out.f.begin() + first);
    });
    return resultsOf(std::move(out));
}

// ---- lookup tables ----

// A table set of the later form: lut [G0 ... G(r-1), 2^N, V] over indices of shape D.
struct Tables {
    Shape groupSize;  // D_i / G_i
    Shape groupStrides;
    std::int64_t entries = 0;  // 2^N
    std::int64_t vector = 1;   // V
    std::size_t vectorAxis = 0;
    Tensor lut;

    // Flattens a position's group coordinates into a table number. With indices [4,6] and lut
    // groups [2,3], group sizes are [2,2], so position (3,5) lies in group (1,2), which is table 1
    // * 3 + 2 = 5.
    std::int64_t tableOf(const std::vector<std::int64_t>& p) const {
        std::int64_t t = 0;
        for (std::size_t d = 0; d < p.size(); ++d) t += p[d] / groupSize[d] * groupStrides[d];
        return t;
    }
};

Tables tablesFor(const Evaluation& e, const Shape& indexShape, ElemType indexType) {
    const ConstOperand lut = e.need("lut");
    const std::size_t r = indexShape.size();
    // uint8 gives 8 bits and other types ask subByteBits. A 0 from it, or the signed int4, is
    // refused.
    const int bits = indexType == ElemType::uint8 ? 8 : subByteBits(indexType);
    if (bits == 0 || indexType == ElemType::int4) {
        e.bad("indices must be of an unsigned type of 1 to 8 bits, not " +
              std::string(elemTypeName(indexType)));
    }
    if (lut.shape.size() != r + 2) {
        e.bad("lut " + shapeText(lut.shape) + " must have rank " + std::to_string(r + 2) +
              " for indices " + shapeText(indexShape));
    }
    Tables t;
    t.entries = lut.shape[r];
    t.vector = lut.shape[r + 1];
    // Each table needs one entry per index value, 16 for uint4.
    if (t.entries != (std::int64_t{1} << bits)) {
        e.bad("lut has " + std::to_string(t.entries) + " entries per table but indices of " +
              elemTypeName(indexType) + " need " + std::to_string(std::int64_t{1} << bits));
    }
    if (t.vector < 1) e.bad("lut has an empty vector axis");
    t.groupSize.resize(r);
    for (std::size_t d = 0; d < r; ++d) {
        if (lut.shape[d] < 1 || indexShape[d] % lut.shape[d] != 0) {
            e.bad("lut " + shapeText(lut.shape) + " does not split indices " +
                  shapeText(indexShape) + " into equal groups");
        }
        // The max with 1 matters for a zero-length index axis, which any group count divides.
        // Without it the group size would be 0, and tableOf divides by it.
        t.groupSize[d] = std::max<std::int64_t>(indexShape[d] / lut.shape[d], 1);
    }
    t.groupStrides = MultiArray::denseStrides(Shape(lut.shape.begin(), lut.shape.begin() + r));
    // Vectors need an axis to lie along. With V 1, vectorAxis stays 0 and has no effect.
    if (t.vector > 1) {
        const auto va = e.intScalar("vector_axis");
        if (!va) e.bad("lut with vectors needs vector_axis");
        if (r == 0) e.bad("lut with vectors needs indices of rank 1 or more");
        t.vectorAxis = static_cast<std::size_t>(e.axis(*va, r, "vector_axis"));
    }
    // The whole table set is decoded once, into a tensor of the lut's own kind, integer or
    // floating.
    t.lut = Tensor::zeros(lut.type, lut.shape);
    e.guarded([&] {
        if (t.lut.floating()) {
            lut.floats(0, lut.count(), t.lut.f.data());
        } else {
            lut.ints(0, lut.count(), t.lut.i.data());
        }
    });
    return t;
}

// Copies one element between tensors of the same kind, choosing the storage by out's kind.
void copyElement(Tensor& out, std::int64_t to, const Tensor& from, std::int64_t at) {
    if (out.floating()) {
        out.f[static_cast<std::size_t>(to)] = from.f[static_cast<std::size_t>(at)];
    } else {
        out.i[static_cast<std::size_t>(to)] = from.i[static_cast<std::size_t>(at)];
    }
}

// Table lookups straight from the packed bytes, for index widths that divide a byte: each
// byte's entries come from one row of a table built once, so the loop only copies floats.
// Entries are packed from the low bits up, as the general path reads them.
void expandWholeBytes(const BlobData& blob, int bits, std::int64_t n, const float* lut, float* out) {
    const int perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    // rows[byte * perByte + j] is entry j of that byte, low bits first. With 2 bits, byte 228
    // (binary 11100100) gives entries 0, 1, 2, 3. lut must hold 2^bits values, which both callers
    // check.
    std::vector<float> rows(static_cast<std::size_t>(256 * perByte));
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (int j = 0; j < perByte; ++j) {
            rows[byte * perByte + j] = lut[(byte >> (j * bits)) & mask];
        }
    }
    // Whole bytes go a chunk of bytes at a time, each chunk released once its floats are written.
    // The tail loop covers an n that is not a multiple of perByte: n 10 with 4 per byte leaves 2
    // entries in byte 2.
    const std::int64_t wholeBytes = n / perByte;
    for (std::int64_t first = 0; first < wholeBytes; first += kChunk) {
        const std::int64_t count = std::min(kChunk, wholeBytes - first);
        const unsigned char* bytes = blob.bytes + first;
        float* dest = out + first * perByte;
        for (std::int64_t k = 0; k < count; ++k) {
            std::memcpy(dest + k * perByte, &rows[bytes[k] * perByte],
                        sizeof(float) * static_cast<std::size_t>(perByte));
        }
        blob.release(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
    }
    for (std::int64_t k = wholeBytes * perByte; k < n; ++k) {  // the last byte's leading entries
        out[k] = rows[blob.bytes[wholeBytes] * perByte + (k - wholeBytes * perByte)];
    }
    if (wholeBytes * perByte < n) blob.release(static_cast<std::uint64_t>(wholeBytes), 1);
}

// The width of unsigned indices of 1, 2, 4 or 8 bits stored in a blob of their own kind, else 0.
int wholeByteIndexBits(const BlobData& blob, ElemType type) {
    const std::pair<std::uint32_t, ElemType> kinds[] = {{WeightFile::blobUInt1, ElemType::uint1},
                                                        {WeightFile::blobUInt2, ElemType::uint2},
                                                        {WeightFile::blobUInt4, ElemType::uint4},
                                                        {WeightFile::blobUInt8, ElemType::uint8}};
    const int widths[] = {1, 2, 4, 8};
    // The blob's storage kind and the operand's type must both match, so the raw bytes read
    // directly really are packed indices of that width.
    for (std::size_t k = 0; k < 4; ++k) {
        if (blob.blobType == kinds[k].first && type == kinds[k].second) return widths[k];
    }
    return 0;
}

// The earlier form: one flat lut of 2^bits entries and a uint8 vector of indices packed bits wide,
// expanded to the given shape.
std::vector<Tensor> lutToDenseByShape(const Evaluation& e) {
    const ConstOperand indices = e.need("indices");
    const ConstOperand lut = e.need("lut");
    const auto dims = e.intList("shape");
    const Shape shape(dims.begin(), dims.end());
    std::int64_t n = 0;
    e.guarded([&] { n = elementCount(shape); });
    if (lut.shape.size() != 1) e.bad("lut must be a vector, not " + shapeText(lut.shape));
    int bits = 0;
    // bits is found from the lut size alone; 6 is among the accepted widths even though it does
    // not divide a byte.
    for (int b : {1, 2, 4, 6, 8}) {
        if (lut.count() == (std::int64_t{1} << b)) bits = b;
    }
    if (bits == 0) {
        e.bad("lut has " + std::to_string(lut.count()) + " entries, not 2, 4, 16, 64 or 256");
    }
    if (indices.type != ElemType::uint8 || indices.shape.size() != 1) {
        e.bad("indices must be a vector of uint8");
    }
    // The packed indices fill whole bytes: 10 entries of 6 bits need 60 bits, so 8 bytes.
    const std::int64_t bytes = (n * bits + 7) / 8;
    if (indices.count() != bytes) {
        e.bad("indices hold " + std::to_string(indices.count()) + " bytes but " +
              std::to_string(n) + " entries of " + std::to_string(bits) + " bits need " +
              std::to_string(bytes));
    }
    Tensor table = Tensor::zeros(lut.type, lut.shape);
    e.guarded([&] {
        if (table.floating()) {
            lut.floats(0, lut.count(), table.f.data());
        } else {
            lut.ints(0, lut.count(), table.i.data());
        }
    });
    Tensor out = Tensor::unset(lut.type, shape);
    // 6-bit entries straddle bytes, so only widths that divide a byte take the table-per-byte
    // path, and only for floating output read from a uint8 blob.
    if (bits != 6 && out.floating() && indices.blob &&
        indices.blob->blobType == WeightFile::blobUInt8) {
        expandWholeBytes(*indices.blob, bits, n, table.f.data(), out.f.data());
        return resultsOf(std::move(out));
    }
    std::vector<std::int32_t> packed(static_cast<std::size_t>(kChunk * bits / 8 + 1));
    for (std::int64_t first = 0; first < n; first += kChunk) {
        const std::int64_t count = std::min(kChunk, n - first);
        const std::int64_t firstByte = first * bits / 8;  // kChunk is a multiple of 8
        const std::int64_t byteCount = (count * bits + 7) / 8;
        e.guarded([&] { indices.ints(firstByte, byteCount, packed.data()); });
        indices.release(firstByte, byteCount);
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t bit = k * bits;
            // An entry starts at bit k * bits of the chunk and spans at most two bytes, so the
            // next byte is joined in when the chunk has one. With 6 bits, entry 1 takes the top 2
            // bits of byte 0 and the low 4 bits of byte 1.
            std::uint32_t word = static_cast<std::uint32_t>(packed[bit / 8]);
            if (bit / 8 + 1 < byteCount)
                word |= static_cast<std::uint32_t>(packed[bit / 8 + 1]) << 8;
            const std::int64_t index = (word >> (bit % 8)) & ((1u << bits) - 1);
            copyElement(out, first + k, table, index);
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> lutToDense(const Evaluation& e) {
    // A shape constant marks the earlier single-table form.
    if (e.optional("shape")) return lutToDenseByShape(e);
    const ConstOperand indices = e.need("indices");
    const Tables t = tablesFor(e, indices.shape, indices.type);
    Shape outShape = indices.shape;
    // The vector axis grows by V: indices [2,3] with vector_axis 1 and V 2 give output [2,6].
    if (t.vector > 1) outShape[t.vectorAxis] = sizeProduct(e, outShape[t.vectorAxis], t.vector);
    e.guarded([&] { (void)elementCount(outShape); });
    Tensor out = Tensor::unset(t.lut.type, outShape);
    const Shape outStrides = MultiArray::denseStrides(outShape);
    // Vectors, or more than one table along any axis, need the per-position path below.
    bool grouped = t.vector > 1;
    for (std::size_t d = 0; d < t.groupSize.size(); ++d) {
        grouped = grouped || t.groupSize[d] != indices.shape[d];
    }
    if (!grouped && out.floating() && indices.blob) {
        const int bits = wholeByteIndexBits(*indices.blob, indices.type);
        if (bits != 0 && t.entries == (std::int64_t{1} << bits)) {  // every index is in the table
            expandWholeBytes(*indices.blob, bits, indices.count(), t.lut.f.data(), out.f.data());
            return resultsOf(std::move(out));
        }
    }
    if (!grouped) {  // one table of single values
        std::vector<std::int32_t> chunk(
            static_cast<std::size_t>(std::min(kChunk, indices.count())));
        for (std::int64_t first = 0; first < indices.count(); first += kChunk) {
            const std::int64_t n = std::min(kChunk, indices.count() - first);
            e.guarded([&] { indices.ints(first, n, chunk.data()); });
            indices.release(first, n);
            for (std::int64_t k = 0; k < n; ++k) {
                // The unsigned cast turns a negative index into a huge one, so this one test
                // refuses both negatives and indices past the table.
                if (static_cast<std::uint32_t>(chunk[k]) >= static_cast<std::uint64_t>(t.entries)) {
                    e.bad("index " + std::to_string(chunk[k]) + " lies past the table");
                }
            }
            if (out.floating()) {
                for (std::int64_t k = 0; k < n; ++k) out.f[first + k] = t.lut.f[chunk[k]];
            } else {
                for (std::int64_t k = 0; k < n; ++k) out.i[first + k] = t.lut.i[chunk[k]];
            }
        }
        return resultsOf(std::move(out));
    }
    // Per position, the index picks an entry of that position's table, and the entry's V values
    // fill V consecutive outputs along the vector axis. In the [2,3] to [2,6] example, index
    // position (1,2) writes output elements 10 and 11.
    IntSequence values(e, indices);
    Position q(indices.shape);
    for (std::int64_t k = 0; k < indices.count(); ++k, q.advance()) {
        const std::int64_t base = (t.tableOf(q.p) * t.entries + values.next()) * t.vector;
        std::int64_t to = 0;
        for (std::size_t d = 0; d < q.p.size(); ++d) {
            to += (d == t.vectorAxis ? q.p[d] * t.vector : q.p[d]) * outStrides[d];
        }
        for (std::int64_t v = 0; v < t.vector; ++v) {
            copyElement(out, to + v * outStrides[t.vectorAxis], t.lut, base + v);
        }
    }
    return resultsOf(std::move(out));
}

// ---- sparse weights ----

std::vector<Tensor> sparseToDense(const Evaluation& e) {
    const ConstOperand data = e.need("nonzero_data");
    const ConstOperand mask = e.need("mask");
    if (data.shape.size() != 1) e.bad("nonzero_data must be a vector");
    Shape shape;
    // With a shape constant, the mask is packed bits, low bit first, one bit per output element.
    // Otherwise the mask has the output's shape, with a nonzero element meaning set.
    const bool byShape = e.optional("shape").has_value();
    if (byShape) {
        const auto dims = e.intList("shape");
        shape.assign(dims.begin(), dims.end());
        std::int64_t bytes = 0;
        e.guarded([&] { bytes = (elementCount(shape) + 7) / 8; });
        if (mask.type != ElemType::uint8 || mask.shape.size() != 1 || mask.count() != bytes) {
            e.bad("mask holds " + std::to_string(mask.count()) + " bytes but " + shapeText(shape) +
                  " needs " + std::to_string(bytes) + " of uint8");
        }
    } else {
        shape = mask.shape;
        if (isFloat(mask.type)) e.bad("mask must hold bits");
    }
    // Unset positions keep these zeros, and set positions take nonzero_data's values in row-major
    // order. A mask byte of 5 (binary 101) puts the first two values at elements 0 and 2.
    Tensor out = Tensor::zeros(data.type, shape);
    const std::int64_t n = out.count();
    IntSequence bits(e, mask);
    FloatSequence values(e, data);
    // Both sequences read the same data, but only the one matching out's kind is ever advanced.
    IntSequence intValues(e, data);
    std::int64_t used = 0;
    std::int32_t byte = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        bool set = false;
        if (byShape) {
            if (k % 8 == 0) byte = bits.next();
            set = (byte >> (k % 8)) & 1;
        } else {
            set = bits.next() != 0;
        }
        if (!set) continue;
        // Checking the count before drawing reports too many set bits here, before the value
        // sequence runs past its end.
        if (used == data.count()) {
            e.bad("mask sets more elements than the " + std::to_string(data.count()) +
                  " values of nonzero_data");
        }
        ++used;
        if (out.floating()) {
            out.f[static_cast<std::size_t>(k)] = values.next();
        } else {
            out.i[static_cast<std::size_t>(k)] = intValues.next();
        }
    }
    if (used != data.count()) {
        e.bad("mask sets " + std::to_string(used) + " elements but nonzero_data holds " +
              std::to_string(data.count()));
    }
    return resultsOf(std::move(out));
}

// Block scales of the later form: scale (and offset) of data's rank, dividing its shape.
struct Blocks {
    Shape size;
    Shape strides;
    BudgetVector<float> scale;
    BudgetVector<float> offset;  // empty: none
    ElemType type = ElemType::fp32;

    // Works like Tables::tableOf: data [4,6] with scale [2,3] has blocks of [2,2], and element
    // (3,5) lies in block 1 * 3 + 2 = 5.
    std::int64_t blockOf(const std::vector<std::int64_t>& p) const {
        std::int64_t b = 0;
        for (std::size_t d = 0; d < p.size(); ++d) b += p[d] / size[d] * strides[d];
        return b;
    }
    float apply(std::int64_t block, float v) const {
        const auto b = static_cast<std::size_t>(block);
        return scale[b] * (offset.empty() ? v : v - offset[b]);
    }
};

Blocks blocksFor(const Evaluation& e, const Shape& dataShape) {
    const ConstOperand scale = e.need("scale");
    Blocks b;
    b.type = floatType(e, scale, "scale");
    if (scale.shape.size() != dataShape.size()) {
        e.bad("scale " + shapeText(scale.shape) + " must have the rank of the data " +
              shapeText(dataShape));
    }
    b.size.resize(dataShape.size());
    for (std::size_t d = 0; d < dataShape.size(); ++d) {
        if (scale.shape[d] < 1 || dataShape[d] % scale.shape[d] != 0) {
            e.bad("scale " + shapeText(scale.shape) + " does not divide the data " +
                  shapeText(dataShape) + " into equal blocks");
        }
        // The max with 1 keeps an empty data axis from giving a block size of 0, which blockOf
        // divides by.
        b.size[d] = std::max<std::int64_t>(dataShape[d] / scale.shape[d], 1);
    }
    b.strides = MultiArray::denseStrides(scale.shape);
    b.scale = e.allFloats(scale);
    // offset is optional but, when given, must have the scale's shape: one value per block.
    if (auto offset = e.optional("offset")) {
        if (offset->shape != scale.shape) {
            e.bad("offset " + shapeText(offset->shape) + " must have the shape of the scale " +
                  shapeText(scale.shape));
        }
        b.offset = e.allFloats(*offset);
    }
    return b;
}

std::vector<Tensor> blockwiseShiftScale(const Evaluation& e) {
    const ConstOperand data = e.need("data");
    const Blocks b = blocksFor(e, data.shape);
    Tensor out = Tensor::unset(b.type, data.shape);
    // p advances once per element, in step with the chunks, which floatChunks delivers in order;
    // so p always names element first + k.
    Position p(data.shape);
    e.floatChunks(data, [&](std::int64_t first, std::int64_t count, const float* values) {
        for (std::int64_t k = 0; k < count; ++k, p.advance()) {
            store(out, first + k, b.apply(b.blockOf(p.p), values[k]));
        }
    });
    return resultsOf(std::move(out));
}

// The mask of a sparse pair, decoded; checks that it sets as many elements as there are values.
Tensor maskOf(const Evaluation& e, const ConstOperand& mask, std::int64_t values,
              const std::string& valuesKey) {
    if (isFloat(mask.type)) e.bad("the mask must hold bits");
    // The mask is normalized to 0 and 1 in a uint1 tensor, and its count of ones must equal the
    // number of stored values.
    Tensor m = Tensor::zeros(ElemType::uint1, mask.shape);
    e.guarded([&] { mask.ints(0, mask.count(), m.i.data()); });
    std::int64_t set = 0;
    for (auto& v : m.i) {
        v = v != 0;
        set += v;
    }
    if (set != values) {
        e.bad("the mask sets " + std::to_string(set) + " elements but " + valuesKey + " holds " +
              std::to_string(values));
    }
    return m;
}

std::vector<Tensor> lutToSparse(const Evaluation& e) {
    const ConstOperand maskIn = e.need("indices_mask");
    const ConstOperand stored = e.need("indices_nonzero_data");
    if (stored.shape.size() != 1) e.bad("indices_nonzero_data must be a vector");
    // The mask's shape sets the table grouping, and the stored indices' type sets the index width.
    const Tables t = tablesFor(e, maskIn.shape, stored.type);
    Tensor mask = maskOf(e, maskIn, stored.count(), "indices_nonzero_data");
    const auto indices = e.allInts(stored, "indices_nonzero_data");
    // Holds V values per stored index.
    Tensor values = Tensor::zeros(t.lut.type, {sizeProduct(e, stored.count(), t.vector)});
    if (t.vector == 1) {
        Position p(mask.shape);
        std::int64_t j = 0;
        // With V 1, the j-th set element in row-major order takes stored index j and looks it up
        // in the table for its own position.
        for (std::int64_t k = 0; k < mask.count(); ++k, p.advance()) {
            if (!mask.i[static_cast<std::size_t>(k)]) continue;
            copyElement(values, j, t.lut,
                        t.tableOf(p.p) * t.entries + indices[static_cast<std::size_t>(j)]);
            ++j;
        }
        return resultsOf(std::move(mask), std::move(values));
    }
    // Each stored index gives V elements along the vector axis; the values follow the
    // widened mask in row-major order.
    BudgetVector<std::int64_t> ordinal(static_cast<std::size_t>(mask.count()), -1);
    // ordinal maps each mask element to the number of its stored index, or -1 when the element is
    // unset.
    std::int64_t j = 0;
    for (std::size_t k = 0; k < ordinal.size(); ++k) {
        if (mask.i[k]) ordinal[k] = j++;
    }
    Shape wide = mask.shape;
    wide[t.vectorAxis] = sizeProduct(e, wide[t.vectorAxis], t.vector);
    e.guarded([&] { (void)elementCount(wide); });
    Tensor wideMask = Tensor::zeros(ElemType::uint1, wide);
    const Shape strides = MultiArray::denseStrides(mask.shape);
    Position p(wide);
    std::vector<std::int64_t> narrow(wide.size());
    std::int64_t m = 0;
    // Walks the widened mask. Each element maps back to a narrow position by dividing the
    // vector-axis coordinate by V, and its component is that coordinate % V. Example: mask [2,2]
    // widened along axis 0 with V 2 becomes [4,2]. Wide (0,1) reads narrow (0,1), component 0, and
    // wide (1,0) reads narrow (0,0), component 1, so one index's components need not be adjacent
    // in values.
    for (std::int64_t k = 0; k < wideMask.count(); ++k, p.advance()) {
        std::int64_t at = 0;
        for (std::size_t d = 0; d < wide.size(); ++d) {
            narrow[d] = d == t.vectorAxis ? p.p[d] / t.vector : p.p[d];
            at += narrow[d] * strides[d];
        }
        const std::int64_t o = ordinal[static_cast<std::size_t>(at)];
        if (o < 0) continue;
        wideMask.i[static_cast<std::size_t>(k)] = 1;
        const std::int64_t v = p.p[t.vectorAxis] % t.vector;
        copyElement(
            values, m++, t.lut,
            (t.tableOf(narrow) * t.entries + indices[static_cast<std::size_t>(o)]) * t.vector + v);
    }
    return resultsOf(std::move(wideMask), std::move(values));
}

std::vector<Tensor> sparseBlockwiseShiftScale(const Evaluation& e) {
    const ConstOperand maskIn = e.need("data_mask");
    const ConstOperand stored = e.need("nonzero_data");
    if (stored.shape.size() != 1) e.bad("nonzero_data must be a vector");
    Tensor mask = maskOf(e, maskIn, stored.count(), "nonzero_data");
    // Blocks divide the mask's dense shape, so each stored value is scaled by the block of the
    // position it fills.
    const Blocks b = blocksFor(e, mask.shape);
    Tensor values = Tensor::zeros(b.type, stored.shape);
    FloatSequence data(e, stored);
    Position p(mask.shape);
    std::int64_t j = 0;
    // Set elements, in row-major order, take the stored values in sequence.
    for (std::int64_t k = 0; k < mask.count(); ++k, p.advance()) {
        if (mask.i[static_cast<std::size_t>(k)])
            store(values, j++, b.apply(b.blockOf(p.p), data.next()));
    }
    return resultsOf(std::move(mask), std::move(values));
}

}  // namespace

bool isDecompression(const std::string& op) {
    return std::find(std::begin(kOperations), std::end(kOperations), op) != std::end(kOperations);
}

// Dispatches on the operation name. bad never returns, so an unknown name ends in a throw.
std::vector<Tensor> evaluateDecompression(const Statement& st, const ConstParams& params) {
    const Evaluation e(st, params);
    const std::string& op = st.op;
    if (op == "constexpr_affine_dequantize") return affineDequantize(e);
    if (op == "constexpr_cast") return castConstant(e);
    if (op == "constexpr_lut_to_dense") return lutToDense(e);
    if (op == "constexpr_sparse_to_dense") return sparseToDense(e);
    if (op == "constexpr_blockwise_shift_scale") return blockwiseShiftScale(e);
    if (op == "constexpr_lut_to_sparse") return lutToSparse(e);
    if (op == "constexpr_sparse_blockwise_shift_scale") return sparseBlockwiseShiftScale(e);
    e.bad("is not a compression operation");
}

}  // namespace platform::ml::detail
