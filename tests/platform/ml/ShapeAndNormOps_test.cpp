// Padding, resampling and the normalisations: the worked examples of their definitions and
// random inputs against plain loops over the defining formulas.
#include <algorithm>
#include <functional>
#include <tuple>

#include "OpTestSupport.hpp"

using namespace optest;
using platform::ml::MLError;

namespace {

using Ints = std::vector<std::int64_t>;

// ---- pad ----

struct PadCase {
    std::string label;
    Values x;
    // Before-and-after counts in pairs, one pair per axis, applied to the trailing axes: two
    // entries pad only the last axis, four the last two, six all three of a rank-3 input.
    Ints pad;
    std::string mode;
    // Fill used by the constant mode; the other modes take every value from x, so the cases give 0
    // there.
    double value;
    Values expected;
};

// Builds a graph of one pad statement from input "x" to "y" whose declared output type is out in
// dtype, runs it on x and returns the result; constant_val is written as fp32 whatever the dtype,
// and is passed for every mode.
MultiArray runPad(const Values& x, const Ints& pad, const std::string& mode, double value,
                  const Shape& out, const std::string& dtype = "fp32") {
    return run(
        {{"x", x}},
        [&](W& w) {
            w.op("y", W::type(dtype, out), "pad",
                 {{"x", "x"},
                  {"pad", W::ints(pad)},
                  {"mode", W::str(mode)},
                  {"constant_val", W::fp32(value)}});
        },
        dtype);
}

TEST(PadTest, WorkedExamples) {
    // Each 1-D case pads this [1, 2, 3] by two before and one after, giving six values; reflect
    // maps source indices -2 and -1 to 2 and 1 and index 3 to 1, so 3 2 1 2 3 2, while replicate
    // clamps them to 0 and 2.
    const Values x{{3}, {1, 2, 3}};
    // The two-axes case pads axis 0 with one row after and axis 1 with one column before, so the 2
    // by 2 input becomes the rows 9 1 2, 9 3 4 and 9 9 9.
    const std::vector<PadCase> cases = {
        {"constant", x, {2, 1}, "constant", 0, {{6}, {0, 0, 1, 2, 3, 0}}},
        {"reflect", x, {2, 1}, "reflect", 0, {{6}, {3, 2, 1, 2, 3, 2}}},
        {"replicate", x, {2, 1}, "replicate", 0, {{6}, {1, 1, 1, 2, 3, 3}}},
        {"two axes, a value",
         {{2, 2}, {1, 2, 3, 4}},
         {0, 1, 1, 0},
         "constant",
         9,
         {{3, 3}, {9, 1, 2, 9, 3, 4, 9, 9, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Tolerance 0: padding only copies or fills, so every value must match exactly.
        expectClose(runPad(c.x, c.pad, c.mode, c.value, c.expected.shape), c.expected, 0);
    }
}

TEST(PadTest, RandomInputsMatchThePlainLoops) {
    // A fixed seed keeps the random inputs, and so any failure, reproducible.
    std::mt19937 rng(13);
    const Shape shape{2, 3, 4};
    // The lists pad the last two axes, the last two with axis 1 left at 0, all three, and the last
    // alone; every count stays below its axis length, so one reflection always lands inside the
    // axis.
    const std::vector<Ints> pads = {{1, 2, 3, 0}, {0, 0, 2, 3}, {1, 1, 1, 1, 2, 2}, {3, 2}};
    for (const std::string mode : {"constant", "reflect", "replicate"}) {
        for (const auto& pad : pads) {
            SCOPED_TRACE(mode + " " + W::ints(pad));
            const Values x = randomValues(rng, shape);
            // Index of the first padded axis; four entries on rank 3 give first = 1, so axis 0
            // keeps its size.
            const std::size_t first = shape.size() - pad.size() / 2;
            Shape out = shape;
            // Each padded axis grows by its before plus after count; with {1, 2, 3, 0} the shape
            // {2, 3, 4} becomes {2, 6, 7}.
            for (std::size_t d = first; d < shape.size(); ++d)
                out[d] += pad[2 * (d - first)] + pad[2 * (d - first) + 1];
            Values want{out, {}};
            // The three nested loops walk the output in row-major order, the order want.data is
            // filled in; they assume rank 3.
            for (std::int64_t a = 0; a < out[0]; ++a) {
                for (std::int64_t b = 0; b < out[1]; ++b) {
                    for (std::int64_t c = 0; c < out[2]; ++c) {
                        const std::int64_t o[3] = {a, b, c};
                        std::int64_t src[3];
                        bool constant = false;
                        for (std::size_t d = 0; d < 3; ++d) {
                            // Unpadded leading axes have no before count, so their output index is
                            // already the source index.
                            const std::int64_t before = d < first ? 0 : pad[2 * (d - first)];
                            // Subtracting the before count maps the output index to the source; a
                            // result below 0, or at n or above, lies in the padding.
                            std::int64_t i = o[d] - before;
                            const std::int64_t n = shape[d];
                            if (i < 0 || i >= n) {
                                // One out-of-range axis is enough to make the whole element the
                                // fill, whatever the other axes give.
                                if (mode == "constant") constant = true;
                                // Mirrors about the edge without repeating it: with n = 4, i = -2
                                // becomes 2 and i = 5 becomes 1; this needs each pad count below
                                // n, which the chosen pads keep.
                                if (mode == "reflect") i = i < 0 ? -i : 2 * (n - 1) - i;
                                // Replicate clamps to the nearest edge element.
                                if (mode == "replicate") i = i < 0 ? 0 : n - 1;
                            }
                            src[d] = i;
                        }
                        // The source offset is the row-major flat index of src in the {2, 3, 4}
                        // input; the fill 0.5 is the value passed to runPad below.
                        want.data.push_back(
                            constant ? 0.5
                                     : x.data[static_cast<std::size_t>(
                                           (src[0] * shape[1] + src[1]) * shape[2] + src[2])]);
                    }
                }
            }
            expectClose(runPad(x, pad, mode, 0.5, out), want, 0);
        }
    }
}

// Index tensors are padded as well, exactly.
TEST(PadTest, IntegersArePaddedExactly) {
    // 16777217 is 2^24 + 1, the smallest positive integer fp32 cannot hold, and 2147483647 is the
    // int32 maximum, so any pass through fp32 would alter them and fail the exact comparison
    // below.
    const Values x{{2, 2}, {16777217, -3, 7, 2147483647}};
    const auto y = run(
        {{"x", x}},
        [](W& w) {
            // Two entries on a rank-2 input pad only the last axis, one on each side, so {2, 2}
            // becomes {2, 4} and replicate doubles each row's end values; no constant_val is
            // given.
            w.op("y", W::type("int32", {2, 4}), "pad",
                 {{"x", "x"}, {"pad", W::ints({1, 1})}, {"mode", W::str("replicate")}});
        },
        "int32");
    // Exact comparison with no tolerance, since the integers must come back unchanged.
    EXPECT_EQ(mltest::valuesOf(y),
              (std::vector<double>{16777217, 16777217, -3, -3, 7, 7, 2147483647, 2147483647}));
}

TEST(PadTest, IllFormedPadsFailNamingTheStatement) {
    struct Case {
        std::string label;
        Ints pad;
        std::string mode;
        MLError::Kind kind;
        std::string message;
    };
    // Faults of the constants alone fail the load; those against the input's shape, the run.
    using K = MLError::Kind;
    // Reflect by 3 on an axis of 3 would mirror index -3 to 3, past the last index 2; four entries
    // ask for two axes of a rank-1 input; the last pads 3 + 2 × 2147483647 values, beyond the
    // int32 range, and checks only that the statement is named.
    const std::vector<Case> cases = {
        {"reflect as long as the axis",
         {3, 0},
         "reflect",
         K::invalidInput,
         "pad 'y': reflect padding of 3 along axis 0 of size 3 would repeat the edge"},
        {"an odd count",
         {1, 1, 1},
         "constant",
         K::fileMissingOrCorrupt,
         "model.mil line 5: pad 'y': pad has an odd count, 3"},
        {"more axes than the input",
         {1, 1, 1, 1},
         "constant",
         K::invalidInput,
         "pad 'y': pad has 4 entries for rank 1"},
        {"a negative pad",
         {-1, 0},
         "constant",
         K::fileMissingOrCorrupt,
         "pad 'y': pad must not be negative, not -1"},
        {"an unknown mode",
         {1, 0},
         "circular",
         K::fileMissingOrCorrupt,
         "pad 'y': unknown padding mode 'circular'"},
        {"a size beyond any axis",
         {2147483647, 2147483647},
         "constant",
         K::invalidInput,
         "pad 'y':"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case pads the same rank-1 input of length 3, so the reflect and rank faults arise
        // against its shape.
        const MLError e = failureOf({{"x", {{3}, {1, 2, 3}}}}, [&](W& w) {
            w.op("y", W::type("fp32", {-1}), "pad",
                 {{"x", "x"}, {"pad", W::ints(c.pad)}, {"mode", W::str(c.mode)}});
        });
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// ---- upsampling ----

// Both operations' worked examples, defaults and grids, at every operation set. The first set
// (ios15) has no half_pixel_centers input: corners not aligned mean the half-pixel grid there,
// and the plain grid u = i * in / out is reachable only from ios16 on.
TEST(UpsampleTest, WorkedExamplesAtEveryOperationSet) {
    // every runs a case at all four operation sets, laterOnly skips ios15, and firstOnly runs only
    // at ios15.
    enum Sets { every, laterOnly, firstOnly };
    struct Case {
        std::string label;
        Sets sets;
        std::string op;
        Values x;
        W::Args args;
        Values expected;
    };
    // Sources 0 and 1 make each bilinear output equal its clamped source position u: half-pixel 2
    // to 4 gives u = -0.25, 0.25, 0.75, 1.25, clamped to 0, 0.25, 0.75, 1, and the plain grid
    // gives 0, 0.5, 1, 1.5, clamped to 0, 0.5, 1, 1.
    const Values x2{{1, 1, 1, 2}, {0, 1}};
    // Nearest at 1.5 keeps floor(3 × 1.5) = 4 outputs with sources floor(i / 1.5) = 0, 0, 1, 2,
    // giving 1 1 3 2; half-pixel to 6 clamps u to 0, 0.25, 0.75, 1.25, 1.75, 2, giving 1, 1.5,
    // 2.5, 2.75, 2.25, 2.
    const Values x3{{1, 1, 1, 3}, {1, 3, 2}};
    const Values column{{1, 1, 3, 1}, {1, 3, 2}};
    const W::Args notAligned{{"align_corners", W::boolean(false)}};
    // Puts scale_factor_width first and keeps any further arguments after it in their given order;
    // more is taken by value, so each call starts from its own copy.
    auto width = [](double factor, W::Args more = {}) {
        more.emplace(more.begin(), "scale_factor_width", W::fp32(factor));
        return more;
    };
    // The height case passes its factor as int32, the defaults case passes no factor and expects x
    // back, and the first bilinear case omits align_corners yet expects the aligned grid u = i /
    // 3.
    const std::vector<Case> cases = {
        {"nearest, factor 2", every, "upsample_nearest_neighbor", x3, width(2),
         {{1, 1, 1, 6}, {1, 1, 3, 3, 2, 2}}},
        {"nearest, factor 1.5", every, "upsample_nearest_neighbor", x3, width(1.5),
         {{1, 1, 1, 4}, {1, 1, 3, 2}}},
        {"nearest along the height", every, "upsample_nearest_neighbor", column,
         {{"scale_factor_height", W::int32(2)}}, {{1, 1, 6, 1}, {1, 1, 3, 3, 2, 2}}},
        {"nearest, factors default to 1", every, "upsample_nearest_neighbor", x3, {}, x3},
        {"bilinear, corners aligned by default", every, "upsample_bilinear", x2, width(2),
         {{1, 1, 1, 4}, {0, 0.3333333, 0.6666667, 1}}},
        {"bilinear, corners aligned", every, "upsample_bilinear", x2,
         width(2, {{"align_corners", W::boolean(true)}}),
         {{1, 1, 1, 4}, {0, 0.3333333, 0.6666667, 1}}},
        {"bilinear, not aligned: half-pixel", every, "upsample_bilinear", x2,
         width(2, notAligned), {{1, 1, 1, 4}, {0, 0.25, 0.75, 1}}},
        {"bilinear, half-pixel named", laterOnly, "upsample_bilinear", x2,
         width(2, {{"align_corners", W::boolean(false)},
                   {"half_pixel_centers", W::boolean(true)}}),
         {{1, 1, 1, 4}, {0, 0.25, 0.75, 1}}},
        {"bilinear, the plain grid", laterOnly, "upsample_bilinear", x2,
         width(2, {{"align_corners", W::boolean(false)},
                   {"half_pixel_centers", W::boolean(false)}}),
         {{1, 1, 1, 4}, {0, 0.5, 1, 1}}},
        {"bilinear, no half_pixel_centers input in the first set", firstOnly, "upsample_bilinear",
         x2,
         width(2, {{"align_corners", W::boolean(false)},
                   {"half_pixel_centers", W::boolean(false)}}),
         {{1, 1, 1, 4}, {0, 0.25, 0.75, 1}}},
        {"bilinear 2 to 5, half-pixel", every, "upsample_bilinear", x2, width(2.5, notAligned),
         {{1, 1, 1, 5}, {0, 0.1, 0.5, 0.9, 1}}},
        {"bilinear 2 to 6, half-pixel", every, "upsample_bilinear", x2, width(3, notAligned),
         {{1, 1, 1, 6}, {0, 0, 0.3333333, 0.6666667, 1, 1}}},
        {"bilinear 2 to 5, corners aligned", every, "upsample_bilinear", x2,
         width(2.5, {{"align_corners", W::boolean(true)}}),
         {{1, 1, 1, 5}, {0, 0.25, 0.5, 0.75, 1}}},
        {"bilinear 2 to 6, corners aligned", every, "upsample_bilinear", x2,
         width(3, {{"align_corners", W::boolean(true)}}),
         {{1, 1, 1, 6}, {0, 0.2, 0.4, 0.6, 0.8, 1}}},
        {"bilinear 10 20 30, half-pixel", every, "upsample_bilinear",
         {{1, 1, 1, 3}, {10, 20, 30}}, width(2, notAligned),
         {{1, 1, 1, 6}, {10, 12.5, 17.5, 22.5, 27.5, 30}}},
        {"bilinear 3 to 6, half-pixel", every, "upsample_bilinear", x3, width(2, notAligned),
         {{1, 1, 1, 6}, {1, 1.5, 2.5, 2.75, 2.25, 2}}},
        {"bilinear 3 to 6, corners aligned", every, "upsample_bilinear", x3, width(2),
         {{1, 1, 1, 6}, {1, 1.8, 2.6, 2.8, 2.4, 2}}},
        {"bilinear 2-D, half-pixel", every, "upsample_bilinear", {{1, 1, 2, 2}, {0, 1, 2, 3}},
         {{"scale_factor_height", W::fp32(2)},
          {"scale_factor_width", W::fp32(2)},
          {"align_corners", W::boolean(false)}},
         {{1, 1, 4, 4},
          {0, 0.25, 0.75, 1, 0.5, 0.75, 1.25, 1.5, 1.5, 1.75, 2.25, 2.5, 2, 2.25, 2.75, 3}}},
    };
    for (const std::string opset : {"ios15", "ios16", "ios17", "ios18"}) {
        const bool first = opset == "ios15";
        for (const auto& c : cases) {
            // Skips the cases whose operation sets exclude this one.
            if ((c.sets == laterOnly && first) || (c.sets == firstOnly && !first)) continue;
            SCOPED_TRACE(opset + ": " + c.label);
            const auto y = run(
                {{"x", c.x}},
                [&](W& w) {
                    // x comes first, then the case's arguments in the order the case lists them.
                    W::Args args{{"x", "x"}};
                    args.insert(args.end(), c.args.begin(), c.args.end());
                    // The declared output type takes its shape from the expected values.
                    w.op("y", W::type("fp32", c.expected.shape), c.op, args);
                },
                "fp32", opset);
            // 1e-6 suits expected values written to seven digits.
            expectClose(y, c.expected, 1e-6);
        }
    }
}

// Per axis: the source position of output i and the weight of the next one, by the formulas.
std::pair<std::vector<std::int64_t>, std::vector<double>> sourcesOf(std::int64_t size,
                                                                    double factor,
                                                                    const std::string& grid) {
    // Output length is floor(size × factor); size 5 at factor 2.5 gives 12.
    const auto n = static_cast<std::int64_t>(std::floor(static_cast<double>(size) * factor));
    std::vector<std::int64_t> first;
    std::vector<double> weight;
    for (std::int64_t i = 0; i < n; ++i) {
        double u = 0;
        if (grid == "nearest") {
            // Nearest source is floor(i / factor), clamped to the last index; weight 0 makes the
            // caller's bilinear blend return that source value alone.
            first.push_back(std::min(static_cast<std::int64_t>(std::floor(i / factor)), size - 1));
            weight.push_back(0);
            continue;
        }
        // The aligned grid maps the first and last outputs to the first and last sources; a single
        // output sits at 0 instead of dividing by zero.
        if (grid == "align") u = n > 1 ? i * (size - 1.0) / (n - 1.0) : 0.0;
        // Size 4 at factor 2 gives n = 8, u(0) = 0.5 × 0.5 - 0.5 = -0.25, clamped to 0 below, and
        // u(1) = 0.25.
        if (grid == "half") u = (i + 0.5) * size / static_cast<double>(n) - 0.5;
        if (grid == "plain") u = i * static_cast<double>(size) / static_cast<double>(n);
        // Clamping keeps u inside the axis; at u = size - 1 the weight is 0, so the clamped
        // neighbour the caller reads is multiplied by zero.
        u = std::clamp(u, 0.0, size - 1.0);
        first.push_back(static_cast<std::int64_t>(std::floor(u)));
        // Weight is the fraction of the way from the first source toward the next one.
        weight.push_back(u - std::floor(u));
    }
    return {first, weight};
}

TEST(UpsampleTest, RandomInputsMatchThePlainLoops) {
    std::mt19937 rng(59);
    struct Case {
        std::string grid;
        double height;
        double width;
        std::string dtype;
    };
    // Factors 1.5 and 2.5 are exact in binary, so the fp32 factor written for the op equals the
    // one the reference uses.
    const std::vector<Case> cases = {
        {"nearest", 2, 3, "fp32"}, {"nearest", 1.5, 2.5, "fp32"}, {"align", 2, 1.5, "fp32"},
        {"half", 3, 2, "fp32"},    {"plain", 1.5, 2, "fp32"},     {"half", 2, 2, "fp16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid + " " + c.dtype);
        // Height 4 and width 5, with 2 × 3 = 6 planes resampled independently.
        const Values x = randomValues(rng, {2, 3, 4, 5}, c.dtype);
        const auto [rows, rowWeights] = sourcesOf(4, c.height, c.grid);
        const auto [cols, colWeights] = sourcesOf(5, c.width, c.grid);
        const auto h2 = static_cast<std::int64_t>(rows.size());
        const auto w2 = static_cast<std::int64_t>(cols.size());
        Values want{{2, 3, h2, w2}, {}};
        for (std::int64_t p = 0; p < 6; ++p) {
            // Reads row r, column q of plane p by its row-major offset in x.
            auto at = [&](std::int64_t r, std::int64_t q) {
                return x.data[static_cast<std::size_t>((p * 4 + r) * 5 + q)];
            };
            for (std::int64_t i = 0; i < h2; ++i) {
                // The next row is clamped to the last, 3; when r0 is already last its weight is 0,
                // so the clamp changes nothing.
                const std::int64_t r0 = rows[i], r1 = std::min<std::int64_t>(r0 + 1, 3);
                for (std::int64_t j = 0; j < w2; ++j) {
                    // Same clamp for columns, to the last index 4.
                    const std::int64_t q0 = cols[j], q1 = std::min<std::int64_t>(q0 + 1, 4);
                    const double fy = rowWeights[i], fx = colWeights[j];
                    // Interpolates along the width in both rows, then between the rows; with
                    // nearest weights of 0 it reduces to at(r0, q0).
                    want.data.push_back((1 - fy) * ((1 - fx) * at(r0, q0) + fx * at(r0, q1)) +
                                        fy * ((1 - fx) * at(r1, q0) + fx * at(r1, q1)));
                }
            }
        }
        const bool nearest = c.grid == "nearest";
        const auto y = run(
            {{"x", x}},
            [&](W& w) {
                W::Args args{{"x", "x"},
                             {"scale_factor_height", W::fp32(c.height)},
                             {"scale_factor_width", W::fp32(c.width)}};
                // Only bilinear takes the grid flags: align sets align_corners, half sets
                // half_pixel_centers, and plain clears both.
                if (!nearest) {
                    args.push_back({"align_corners", W::boolean(c.grid == "align")});
                    args.push_back({"half_pixel_centers", W::boolean(c.grid == "half")});
                }
                w.op("y", W::type(c.dtype, want.shape),
                     nearest ? "upsample_nearest_neighbor" : "upsample_bilinear", args);
            },
            c.dtype);
        // fp16 carries about three decimal digits, so its tolerance is wider.
        expectClose(y, want, c.dtype == "fp16" ? 1e-2 : 1e-5);
    }
}

TEST(UpsampleTest, IllFormedFactorsFailNamingTheStatement) {
    using K = MLError::Kind;
    // Each factor is the argument text itself, which the trace below shows; zero and a negative
    // factor are faults of the constant alone, while 1e12 fails only against the input's width of
    // 3.
    const std::vector<std::tuple<std::string, K, std::string>> cases = {
        {W::fp32(0), K::fileMissingOrCorrupt,
         "model.mil line 5: upsample_bilinear 'y': scale_factor_width must be a positive number"},
        {W::fp32(-2), K::fileMissingOrCorrupt,
         "upsample_bilinear 'y': scale_factor_width must be a positive number"},
        {W::fp32(1e12), K::invalidInput,
         "upsample_bilinear 'y': scale_factor_width makes an axis of 3 too long"},
    };
    for (const auto& [factor, kind, message] : cases) {
        SCOPED_TRACE(factor);
        const MLError e = failureOf({{"x", {{1, 1, 1, 3}, {1, 2, 3}}}}, [&](W& w) {
            w.op("y", W::type("fp32", {1, 1, 1, -1}), "upsample_bilinear",
                 {{"x", "x"}, {"scale_factor_width", factor}});
        });
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
}

// ---- normalisation ----

TEST(NormalizationTest, WorkedExamples) {
    struct Case {
        std::string label;
        Values x;
        std::function<void(W&)> body;
        Values expected;
    };
    const Values x4{{4}, {1, 2, 3, 4}};
    const std::vector<Case> cases = {
        {"layer norm",
         x4,
         [](W& w) {
             // Over 1 2 3 4 the mean is 2.5 and the variance 1.25, so 1 becomes -1.5 / sqrt(1.25 +
             // 1e-5) = -1.3416354; the expected digits match an epsilon of 1e-5 when none is
             // given.
             w.op("y", W::type("fp32", {4}), "layer_norm", {{"x", "x"}, {"axes", W::ints({-1})}});
         },
         {{4}, {-1.3416354, -0.4472118, 0.4472118, 1.3416354}}},
        {"layer norm with gamma and beta",
         x4,
         [](W& w) {
             // gamma scales and beta shifts after normalising: 0.4472118 × 2 = 0.8944236 and
             // 1.3416354 × 2 + 1 = 3.6832708.
             w.constant("g", "fp32", {4}, {1, 1, 2, 2});
             w.constant("b", "fp32", {4}, {0, 0, 0, 1});
             w.op("y", W::type("fp32", {4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({-1})}, {"gamma", "g"}, {"beta", "b"}});
         },
         {{4}, {-1.3416354, -0.4472118, 0.8944236, 3.6832708}}},
        {"batch norm",
         {{1, 2, 2}, {1, 3, 2, 4}},
         [](W& w) {
             // Channel 0 holds 1 and 3, channel 1 holds 2 and 4; with epsilon 0, channel 0 gives
             // (1 - 1) / 2 = 0 and (3 - 1) / 2 = 1, channel 1 gives 2 × 0 + 1 = 1 and 2 × 2 + 1 =
             // 5.
             w.constant("m", "fp32", {2}, {1, 2});
             w.constant("v", "fp32", {2}, {4, 1});
             w.constant("g", "fp32", {2}, {1, 2});
             w.constant("b", "fp32", {2}, {0, 1});
             w.op("y", W::type("fp32", {1, 2, 2}), "batch_norm",
                  {{"x", "x"},
                   {"mean", "m"},
                   {"variance", "v"},
                   {"gamma", "g"},
                   {"beta", "b"},
                   {"epsilon", W::fp32(0)}});
         },
         {{1, 2, 2}, {0, 1, 1, 5}}},
        {"instance norm",
         {{1, 2, 4}, {1, 2, 3, 4, 0, 0, 2, 2}},
         [](W& w) {
             // Each channel's row of 4 normalises alone; the second row 0 0 2 2 has mean 1 and
             // variance 1, giving ±1 / sqrt(1 + 1e-5) = ±0.999995.
             w.op("y", W::type("fp32", {1, 2, 4}), "instance_norm", {{"x", "x"}});
         },
         {{1, 2, 4},
          {-1.3416354, -0.4472118, 0.4472118, 1.3416354, -0.999995, -0.999995, 0.999995,
           0.999995}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectClose(run({{"x", c.x}}, c.body), c.expected, 1e-6);
    }
}

// Normalises x over the axes in `over` (the rest index the groups); gamma and beta, when given,
// index by `parameter(index)`.
Values referenceNorm(const Values& x, const std::vector<bool>& over, double eps,
                     const std::vector<double>& gamma, const std::vector<double>& beta,
                     const std::function<std::size_t(const Ints&)>& parameter) {
    const Shape& s = x.shape;
    // Elements sharing a key form one group; shape {2, 3} over {false, true} gives keys {0, -1}
    // and {1, -1}, each with three members.
    std::map<Ints, std::vector<std::size_t>> groups;
    Ints idx(s.size(), 0);
    for (std::size_t k = 0; k < x.data.size(); ++k) {
        std::size_t rest = k;
        // Decomposes the flat index into row-major coordinates, last axis first.
        for (std::size_t d = s.size(); d-- > 0;) {
            idx[d] = static_cast<std::int64_t>(rest % static_cast<std::size_t>(s[d]));
            rest /= static_cast<std::size_t>(s[d]);
        }
        Ints key;
        for (std::size_t d = 0; d < s.size(); ++d) key.push_back(over[d] ? -1 : idx[d]);
        groups[key].push_back(k);
    }
    Values y{s, std::vector<double>(x.data.size())};
    for (const auto& [key, members] : groups) {
        double mean = 0;
        for (auto k : members) mean += x.data[k];
        mean /= static_cast<double>(members.size());
        double var = 0;
        for (auto k : members) var += (x.data[k] - mean) * (x.data[k] - mean);
        // Population variance: divided by the member count, not one less.
        var /= static_cast<double>(members.size());
        for (auto k : members) {
            std::size_t rest = k;
            // idx is recomputed for each member, since the grouping pass left it holding the last
            // element's coordinates.
            for (std::size_t d = s.size(); d-- > 0;) {
                idx[d] = static_cast<std::int64_t>(rest % static_cast<std::size_t>(s[d]));
                rest /= static_cast<std::size_t>(s[d]);
            }
            const std::size_t p = parameter(idx);
            // Empty gamma means a scale of 1 and empty beta a shift of 0.
            y.data[k] =
                (gamma.empty() ? 1.0 : gamma[p]) * (x.data[k] - mean) / std::sqrt(var + eps) +
                (beta.empty() ? 0.0 : beta[p]);
        }
    }
    return y;
}

// Layer norms over the last axis read each row whole: row lengths that are and are not a
// multiple of four, with either, both or neither of gamma and beta.
TEST(NormalizationTest, LastAxisRowsMatchThePlainLoops) {
    struct Case {
        std::string label;
        Shape x;
        bool gamma;
        bool beta;
    };
    // With rows of 1 each row's variance and each x minus its mean are 0, so every output equals
    // beta.
    const std::vector<Case> cases = {
        {"rows of 7, gamma and beta", {3, 7}, true, true},
        {"rows of 13, gamma only", {2, 2, 13}, true, false},
        {"rows of 9, beta only", {4, 9}, false, true},
        {"rows of 8, neither", {3, 8}, false, false},
        {"rows of 1", {5, 1}, true, true},
    };
    std::mt19937 rng(29);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Row length, which sizes gamma and beta; the reference indexes them by the last
        // coordinate.
        const std::int64_t n = c.x.back();
        const Values x = randomValues(rng, c.x);
        const auto g = c.gamma ? randomValues(rng, {n}).data : std::vector<double>{};
        const auto b = c.beta ? randomValues(rng, {n}).data : std::vector<double>{};
        // Only the last axis is normalised, matching axes {-1}.
        std::vector<bool> over(c.x.size(), false);
        over.back() = true;
        const Values want = referenceNorm(
            x, over, 1e-5, g, b, [](const Ints& i) { return static_cast<std::size_t>(i.back()); });
        const auto y = run({{"x", x}}, [&](W& w) {
            W::Args args{{"x", "x"}, {"axes", W::ints({-1})}};
            if (c.gamma) {
                // The weights are narrowed to float for the model, while the reference keeps the
                // double values.
                w.weight("g", "fp32", {n}, std::vector<float>(g.begin(), g.end()));
                args.push_back({"gamma", "g"});
            }
            if (c.beta) {
                w.weight("b", "fp32", {n}, std::vector<float>(b.begin(), b.end()));
                args.push_back({"beta", "b"});
            }
            w.op("y", W::type("fp32", c.x), "layer_norm", args);
        });
        expectClose(y, want, 1e-4);
    }
}

TEST(NormalizationTest, RandomInputsMatchThePlainLoops) {
    std::mt19937 rng(17);
    for (const std::string dtype : {"fp32", "fp16"}) {
        const double tolerance = dtype == "fp16" ? 1e-2 : 1e-4;
        {
            SCOPED_TRACE("layer norm over the last two axes " + dtype);
            const Values x = randomValues(rng, {2, 3, 4}, dtype);
            const auto g = randomValues(rng, {3, 4}, dtype).data;
            const auto b = randomValues(rng, {3, 4}, dtype).data;
            // axes {1, -1} on rank 3 name axes 1 and 2, so each of the 2 batches normalises 12
            // values, and gamma and beta of shape {3, 4} index by i[1] × 4 + i[2].
            const Values want = referenceNorm(
                x, {false, true, true}, 1e-3, g, b,
                [](const Ints& i) { return static_cast<std::size_t>(i[1] * 4 + i[2]); });
            const auto y = run(
                {{"x", x}},
                [&](W& w) {
                    w.weight("g", dtype, {3, 4}, std::vector<float>(g.begin(), g.end()));
                    w.weight("b", dtype, {3, 4}, std::vector<float>(b.begin(), b.end()));
                    w.op("y", W::type(dtype, {2, 3, 4}), "layer_norm",
                         {{"x", "x"},
                          {"axes", W::ints({1, -1})},
                          {"gamma", "g"},
                          {"beta", "b"},
                          {"epsilon", W::fp32(1e-3)}});
                },
                dtype);
            expectClose(y, want, tolerance);
        }
        {
            SCOPED_TRACE("layer norm over a leading axis " + dtype);
            const Values x = randomValues(rng, {5, 3}, dtype);
            // axes {0} normalise down each of the 3 columns of 5 values; with no gamma or beta the
            // parameter index is never used.
            const Values want = referenceNorm(x, {true, false}, 1e-5, {}, {},
                                              [](const Ints&) { return std::size_t{0}; });
            const auto y = run(
                {{"x", x}},
                [&](W& w) {
                    w.op("y", W::type(dtype, {5, 3}), "layer_norm",
                         {{"x", "x"}, {"axes", W::ints({0})}});
                },
                dtype);
            expectClose(y, want, tolerance);
        }
        {
            SCOPED_TRACE("instance norm 2-D " + dtype);
            const Values x = randomValues(rng, {2, 3, 4, 5}, dtype);
            const auto g = randomValues(rng, {3}, dtype).data;
            const auto b = randomValues(rng, {3}, dtype).data;
            // Instance norm groups by batch and channel and normalises over height and width;
            // gamma and beta index by channel i[1].
            const Values want =
                referenceNorm(x, {false, false, true, true}, 1e-5, g, b,
                              [](const Ints& i) { return static_cast<std::size_t>(i[1]); });
            const auto y = run(
                {{"x", x}},
                [&](W& w) {
                    w.weight("g", dtype, {3}, std::vector<float>(g.begin(), g.end()));
                    w.weight("b", dtype, {3}, std::vector<float>(b.begin(), b.end()));
                    w.op("y", W::type(dtype, {2, 3, 4, 5}), "instance_norm",
                         {{"x", "x"}, {"gamma", "g"}, {"beta", "b"}});
                },
                dtype);
            expectClose(y, want, tolerance);
        }
        {
            SCOPED_TRACE("batch norm 2-D " + dtype);
            const Values x = randomValues(rng, {2, 3, 2, 3}, dtype);
            const auto mean = randomValues(rng, {3}, dtype).data;
            auto var = randomValues(rng, {3}, dtype).data;
            // abs plus 0.25 keeps each variance at least 0.25, so the square root stays well away
            // from zero.
            for (auto& v : var) v = std::abs(v) + 0.25;
            const auto g = randomValues(rng, {3}, dtype).data;
            Values want = x;
            for (std::size_t k = 0; k < x.data.size(); ++k) {
                // Each channel plane holds 2 × 3 = 6 values, so flat index k lies in channel (k /
                // 6) % 3.
                const std::size_t c = (k / 6) % 3;
                // No beta is given, so the expected value has no shift; epsilon is taken as 1e-5
                // since the statement sets none.
                want.data[k] = g[c] * (x.data[k] - mean[c]) / std::sqrt(var[c] + 1e-5);
            }
            const auto y = run(
                {{"x", x}},
                [&](W& w) {
                    w.weight("m", dtype, {3}, std::vector<float>(mean.begin(), mean.end()));
                    w.weight("v", dtype, {3}, std::vector<float>(var.begin(), var.end()));
                    w.weight("g", dtype, {3}, std::vector<float>(g.begin(), g.end()));
                    w.op("y", W::type(dtype, {2, 3, 2, 3}), "batch_norm",
                         {{"x", "x"}, {"mean", "m"}, {"variance", "v"}, {"gamma", "g"}});
                },
                dtype);
            expectClose(y, want, dtype == "fp16" ? 2e-2 : 1e-4);
        }
    }
}

TEST(NormalizationTest, IllFormedParametersFailNamingTheStatement) {
    struct Case {
        std::string label;
        std::function<void(W&)> body;
        MLError::Kind kind;
        std::string message;
    };
    using K = MLError::Kind;
    const std::vector<Case> cases = {
        {"an axis named twice",
         [](W& w) {
             // 2 and -1 name the same axis only once -1 is resolved against rank 3, so this fails
             // against the input, while {-1, -1} below repeats as written and fails the load.
             w.op("y", W::type("fp32", {1, 2, 4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({2, -1})}});
         },
         K::invalidInput, "layer_norm 'y': axis -1 is named twice"},
        {"an axis beyond the rank",
         [](W& w) {
             w.op("y", W::type("fp32", {1, 2, 4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({3})}});
         },
         K::invalidInput, "layer_norm 'y': axis 3 is outside rank 3"},
        {"gamma of another size",
         [](W& w) {
             // Two gamma values cannot scale the 4 values of each last-axis row.
             w.constant("g", "fp32", {2}, {1, 1});
             w.op("y", W::type("fp32", {1, 2, 4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({-1})}, {"gamma", "g"}});
         },
         K::shapeMismatch, "layer_norm 'y': gamma [2] does not fit 4 normalised values"},
        {"batch statistics for other channels",
         [](W& w) {
             // Statistics for three channels against an input of 2; m serves as both mean and
             // variance.
             w.constant("m", "fp32", {3}, {0, 0, 0});
             w.op("y", W::type("fp32", {1, 2, 4}), "batch_norm",
                  {{"x", "x"}, {"mean", "m"}, {"variance", "m"}});
         },
         K::shapeMismatch, "batch_norm 'y': mean [3] does not fit 2 normalised values"},
        {"a negative epsilon",
         [](W& w) {
             w.op("y", W::type("fp32", {1, 2, 4}), "instance_norm",
                  {{"x", "x"}, {"epsilon", W::fp32(-1)}});
         },
         K::fileMissingOrCorrupt, "instance_norm 'y': epsilon must not be negative"},
        {"the same axis twice, as written",
         [](W& w) {
             w.op("y", W::type("fp32", {1, 2, 4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({-1, -1})}});
         },
         K::fileMissingOrCorrupt, "layer_norm 'y': an axis is named twice in [-1, -1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case runs on eight ones of shape {1, 2, 4}, so each fault comes from the
        // statement, not the values.
        const MLError e = failureOf({{"x", {{1, 2, 4}, std::vector<double>(8, 1.0)}}}, c.body);
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

}  // namespace
