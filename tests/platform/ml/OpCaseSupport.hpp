#pragma once
// Table rows for operation tests: each row is a tiny program (constants, one statement, maybe
// a few more after it) and what its output should be, or the error it should fail with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"

namespace mltest {

struct Operand {
    std::string name;
    std::string dtype;
    platform::ml::Shape shape;
    std::vector<double> values;
};

struct OpRow {
    std::string label;
    std::string op;
    std::vector<Operand> operands;  // constants, referred to by name in args
    platform::ml::testing::ModelWriter::Args args;
    std::string dtype;          // the declared type of the result "out"
    platform::ml::Shape shape;  // expected shape of the output
    std::vector<double> expected;
    std::optional<platform::ml::MLError::Kind> error = std::nullopt;
    std::string message = {};  // a fragment of the error text
    double tolerance = -1;     // relative; < 0: 1e-6 (fp32) or 1e-3 (fp16)
    std::string opset = "ios17";
    // Several results: their element types (declared of the expected rank); the output is
    // the result named "out<output>".
    std::vector<std::string> results = {};
    std::size_t output = 0;
    // Statements after the operation; the output is then "z".
    std::vector<std::string> after = {};
};

inline Operand f32(const std::string& name, const platform::ml::Shape& shape,
                   const std::vector<double>& values) {
    return {name, "fp32", shape, values};
}
inline Operand f16(const std::string& name, const platform::ml::Shape& shape,
                   const std::vector<double>& values) {
    return {name, "fp16", shape, values};
}
inline Operand i32(const std::string& name, const platform::ml::Shape& shape,
                   const std::vector<double>& values) {
    return {name, "int32", shape, values};
}
inline Operand bools(const std::string& name, const platform::ml::Shape& shape,
                     const std::vector<double>& values) {
    return {name, "bool", shape, values};
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();
// The arguments of most unary and binary rows.
inline const platform::ml::testing::ModelWriter::Args kX = {{"x", "x"}};
inline const platform::ml::testing::ModelWriter::Args kXY = {{"x", "x"}, {"y", "y"}};

inline bool closeTo(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::fabs(got - want) <= tolerance * std::max(1.0, std::fabs(want));
}

inline void runCase(const OpRow& c) {
    using platform::ml::testing::ModelWriter;
    SCOPED_TRACE(c.label);
    ModelWriter w(c.opset);
    for (const auto& o : c.operands) w.constant(o.name, o.dtype, o.shape, o.values);
    const platform::ml::Shape anyShape(c.shape.size(), -1);
    std::string output = "out";
    if (c.results.empty()) {
        w.op("out", ModelWriter::type(c.dtype, anyShape), c.op, c.args);
    } else {
        std::string declared;
        for (std::size_t k = 0; k < c.results.size(); ++k) {
            declared += (k ? ", " : "") + ModelWriter::type(c.results[k], anyShape) + " out" +
                        std::to_string(k);
        }
        std::string text = declared + " = " + c.op + "(";
        for (std::size_t k = 0; k < c.args.size(); ++k) {
            text += (k ? ", " : "") + c.args[k].first + " = " + c.args[k].second;
        }
        w.raw(text + ")[name = string(\"out\")];");
        output = "out" + std::to_string(c.output);
    }
    for (const auto& statement : c.after) w.raw(statement);
    if (!c.after.empty()) output = "z";
    w.output(output);
    try {
        const auto out = runOnce(w, output);
        if (c.error) {
            ADD_FAILURE() << "ran without the expected error";
            return;
        }
        EXPECT_EQ(out.shape(), c.shape);
        const auto got = valuesOf(out);
        ASSERT_EQ(got.size(), c.expected.size());
        const double tolerance =
            c.tolerance >= 0
                ? c.tolerance
                : (out.dataType() == platform::ml::MultiArrayDataType::float16 ? 1e-3 : 1e-6);
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_TRUE(closeTo(got[k], c.expected[k], tolerance))
                << "element " << k << ": " << got[k] << ", expected " << c.expected[k];
        }
    } catch (const platform::ml::MLError& e) {
        if (!c.error) {
            ADD_FAILURE() << e.what();
            return;
        }
        EXPECT_EQ(e.kind(), *c.error) << e.what();
        // Every error names the statement.
        EXPECT_NE(std::string(e.what()).find(c.op + " 'out"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

}  // namespace mltest
