#pragma once
// The compression operations (constexpr_*): their results are constants, evaluated once while
// a model loads. Their operands are constants too, read in place from the weight file where
// they are blobs, so a compressed weight never exists decoded twice. Every index, shape and
// block size is checked against the data: a hostile file fails with an MLError naming the
// operation, never a read past a buffer.
#include <optional>
#include <string>
#include <vector>

#include "ml/detail/ProgramText.hpp"
#include "ml/detail/Tensor.hpp"
#include "ml/detail/WeightFile.hpp"

namespace platform::ml::detail {

// One constant operand: a decoded tensor, or a blob read in place.
struct ConstOperand {
    ElemType type = ElemType::fp32;
    Shape shape;
    TensorPtr tensor;              // decoded
    std::optional<BlobData> blob;  // in place

    std::int64_t count() const;
    void floats(std::int64_t first, std::int64_t n, float* out) const;
    void ints(std::int64_t first, std::int64_t n, std::int32_t* out) const;
    // Elements read for the last time: a blob's bytes may leave memory.
    void release(std::int64_t first, std::int64_t n) const;
};

// How an evaluation finds its parameters, inputs and attributes alike.
class ConstParams {
  public:
    virtual ~ConstParams() = default;
    virtual std::optional<ConstOperand> operand(const std::string& key) const = 0;
    virtual std::optional<std::string> text(const std::string& key) const = 0;
};

bool isDecompression(const std::string& op);

// The results of a compression statement, in the order it declares them.
std::vector<Tensor> evaluateDecompression(const Statement& st, const ConstParams& params);

}  // namespace platform::ml::detail
