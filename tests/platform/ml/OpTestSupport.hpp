#pragma once
// Running one operation on given tensors and comparing its result with expected values: the
// worked examples and the plain-loop references of the operation tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"
#include "accel/Half.hpp"
#include "ml/MLError.hpp"

namespace optest {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using W = platform::ml::testing::ModelWriter;

struct Values {
    Shape shape;
    std::vector<double> data;
};

inline std::int64_t countOf(const Shape& s) {
    std::int64_t n = 1;
    for (auto d : s) n *= d;
    return n;
}

// Uniform values in [-1, 1) from a fixed seed; rounded to half precision for fp16 programs so
// that the reference sees what the program sees.
inline Values randomValues(std::mt19937& rng, const Shape& shape,
                           const std::string& dtype = "fp32") {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Values v{shape, {}};
    for (std::int64_t k = 0; k < countOf(shape); ++k) {
        float x = u(rng);
        if (dtype == "fp16") x = platform::accel::halfToFloat(platform::accel::floatToHalf(x));
        v.data.push_back(x);
    }
    return v;
}

inline MultiArrayDataType arrayType(const std::string& dtype) {
    return dtype == "fp16"                       ? MultiArrayDataType::float16
           : dtype == "int32" || dtype == "bool" ? MultiArrayDataType::int32
                                                 : MultiArrayDataType::float32;
}

// A program with the named inputs (declared in that order, of dtype) and what `body` adds, run
// once; its output "y".
template <class Body>
MultiArray run(const std::vector<std::pair<std::string, Values>>& inputs, Body body,
               const std::string& dtype = "fp32", const std::string& opset = "ios17") {
    W w(opset);
    std::map<std::string, platform::ml::FeatureValue> features;
    for (const auto& [name, v] : inputs) {
        w.input(name, dtype, v.shape);
        features.emplace(name, mltest::arrayOf(v.shape, v.data, arrayType(dtype)));
    }
    body(w);
    w.output("y");
    return mltest::runOnce(w, "y", features);
}

// Within tolerance: absolute below 1, relative above.
inline void expectClose(const MultiArray& got, const Values& want, double tolerance) {
    ASSERT_EQ(got.shape(), want.shape);
    const auto values = mltest::valuesOf(got);
    ASSERT_EQ(values.size(), want.data.size());
    int reported = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double limit = tolerance * std::max(1.0, std::abs(want.data[k]));
        const bool same = std::isnan(want.data[k]) ? std::isnan(values[k])
                                                   : std::abs(values[k] - want.data[k]) <= limit;
        if (!same && reported++ < 5) {
            ADD_FAILURE() << "element " << k << ": " << values[k] << " instead of " << want.data[k];
        }
    }
}

// The error an ill-formed statement raises, at load or when it runs.
template <class Body>
platform::ml::MLError failureOf(const std::vector<std::pair<std::string, Values>>& inputs,
                                Body body, const std::string& dtype = "fp32") {
    try {
        run(inputs, body, dtype);
    } catch (const platform::ml::MLError& e) {
        return e;
    }
    return platform::ml::MLError(platform::ml::MLError::Kind::invalidInput, "no error");
}

}  // namespace optest
