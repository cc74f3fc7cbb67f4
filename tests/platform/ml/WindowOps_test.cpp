// Convolutions, transposed convolutions and pools: the worked examples of their definitions,
// and random inputs over every padding type, stride, dilation and group count against plain
// loops over the defining formulas.
#include <functional>
#include <optional>

#include "ReferenceOps.hpp"

using namespace optest;
using platform::ml::MLError;

namespace {

// Integer lists in window arguments use the W::ints text form.
std::string listText(const Ints& v) { return W::ints(v); }

// strides and pad_type are always given. dilations are given only when the list is non-empty,
// which pools ensure by clearing it. pad is given only for custom, so the pad list of a valid or
// same window is never sent.
W::Args windowArgs(const Window& p) {
    W::Args a{{"strides", listText(p.strides)}, {"pad_type", W::str(p.padType)}};
    if (!p.dilations.empty()) a.push_back({"dilations", listText(p.dilations)});
    if (p.padType == "custom") a.push_back({"pad", listText(p.pad)});
    return a;
}

// Builds one conv or conv_transpose statement y on input x. The weight goes in as w in dtype,
// narrowed from double to float on the way. A non-empty bias becomes b, with the bias count as its
// length, and out is the declared result shape.
void addConv(W& w, const std::string& op, const Values& weight, const std::vector<double>& bias,
             std::int64_t groups, const Window& p, const std::string& dtype, const Shape& out) {
    std::vector<float> wf(weight.data.begin(), weight.data.end());
    w.weight("w", dtype, weight.shape, wf);
    W::Args args{{"x", "x"}, {"weight", "w"}, {"groups", W::int32(groups)}};
    if (!bias.empty()) {
        w.weight("b", dtype, {static_cast<std::int64_t>(bias.size())},
                 std::vector<float>(bias.begin(), bias.end()));
        args.push_back({"bias", "b"});
    }
    for (auto& a : windowArgs(p)) args.push_back(a);
    w.op("y", W::type(dtype, out), op, args);
}

// One hand-computed case shared by the convolution and transposed-convolution examples;
// expected.shape is also the declared result shape.
struct ConvExample {
    std::string label;
    Values x;
    Values weight;
    std::vector<double> bias;
    std::int64_t groups;
    Window window;
    Values expected;
};

TEST(ConvolutionTest, WorkedExamples) {
    // x5 = [1, 2, 3, 4, 5]. With stride 2 and pads 1 and 1 the padded input is [0, 1, 2, 3, 4, 5,
    // 0], and windows at 0, 2 and 4 with weight [1, 0, −1] give 0 − 2, 2 − 4 and 4 − 0 = [−2, −2,
    // 4], so the kernel is not flipped. Dilation 2 takes taps k and k + 2: [1 + 3, 2 + 4, 3 + 5] =
    // [4, 6, 8].
    const Values x5{{1, 1, 5}, {1, 2, 3, 4, 5}};
    // x9 is a 3 × 3 grid. A 2 × 2 ones kernel gives window sums 12, 16, 24 and 28. With stride 2
    // and one pad all round, the four windows keep 1, 2, 2 and 4 cells of x: 1, 2 + 3, 4 + 7 and 5
    // + 6 + 8 + 9.
    const Values x9{{1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    // same with kernel 2 needs one pad cell, placed after: [1, 2, 3, 4, 0] with [1, 10] gives 21,
    // 32, 43, 4. Depthwise: channel 0 [1, 2, 3] with [1, 1] gives 3, 5, and channel 1 [10, 20, 30]
    // with [1, −1] gives −10, −10, plus bias 0.5. In the NaN case the padded input is [0, 1, 2, 3,
    // 0]: the first window puts NaN on a pad cell and gives 1 + 2 = 3, while the later windows
    // meet NaN on real cells.
    const std::vector<ConvExample> cases = {
        {"stride 2, custom pads",
         x5,
         {{1, 1, 3}, {1, 0, -1}},
         {},
         1,
         {{2}, {1}, "custom", {1, 1}},
         {{1, 1, 3}, {-2, -2, 4}}},
        {"dilation 2",
         x5,
         {{1, 1, 2}, {1, 1}},
         {},
         1,
         {{1}, {2}, "valid", {}},
         {{1, 1, 3}, {4, 6, 8}}},
        {"same puts the odd cell after",
         {{1, 1, 4}, {1, 2, 3, 4}},
         {{1, 1, 2}, {1, 10}},
         {},
         1,
         {{1}, {1}, "same", {}},
         {{1, 1, 4}, {21, 32, 43, 4}}},
        {"depthwise with bias",
         {{1, 2, 3}, {1, 2, 3, 10, 20, 30}},
         {{2, 1, 2}, {1, 1, 1, -1}},
         {0, 0.5},
         2,
         {{1}, {1}, "valid", {}},
         {{1, 2, 2}, {3, 5, -9.5, -9.5}}},
        // A tap meeting only padding adds nothing, even when its weight is not a number.
        {"depthwise, a NaN tap meeting only padding",
         {{1, 1, 3}, {1, 2, 3}},
         {{1, 1, 3}, {std::nan(""), 1, 1}},
         {},
         1,
         {{1}, {1}, "same", {}},
         {{1, 1, 3}, {3, std::nan(""), std::nan("")}}},
        {"2-D",
         x9,
         {{1, 1, 2, 2}, {1, 1, 1, 1}},
         {},
         1,
         {{1, 1}, {1, 1}, "valid", {}},
         {{1, 1, 2, 2}, {12, 16, 24, 28}}},
        {"2-D stride 2, custom pads",
         x9,
         {{1, 1, 2, 2}, {1, 1, 1, 1}},
         {},
         1,
         {{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}},
         {{1, 1, 2, 2}, {1, 5, 11, 28}}},
    };
    // Each case is a single conv statement on x, and its results must match to 1e-6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto y = run({{"x", c.x}}, [&](W& w) {
            addConv(w, "conv", c.weight, c.bias, c.groups, c.window, "fp32", c.expected.shape);
        });
        expectClose(y, c.expected, 1e-6);
    }
}

// Shapes of one random case. weight is [Cout, Cin / groups, *K], so 4 input channels in 2 groups
// take a weight such as [6, 2, 3]. When bias is set, Cout bias values are drawn.
struct ConvCase {
    std::string label;
    Shape x;
    Shape weight;
    std::int64_t groups;
    Window window;
    bool bias;
    std::string dtype = "fp32";
};

// Built once, on the first call. The cases cover 1 to 3 spatial axes, group counts from 1 up to
// depthwise, and fp16 repeats of three fp32 cases.
const std::vector<ConvCase>& convCases() {
    static const std::vector<ConvCase> cases = {
        {"1-D", {1, 3, 11}, {4, 3, 3}, 1, {{1}, {1}, "valid", {}}, true},
        {"1-D odd stride, dilation, uneven pads",
         {2, 2, 13},
         {3, 2, 3},
         1,
         {{2}, {2}, "custom", {2, 1}},
         true},
        {"1-D same, even kernel, stride 3",
         {1, 2, 10},
         {2, 2, 4},
         1,
         {{3}, {1}, "same", {}},
         false},
        {"1-D same_lower", {1, 2, 9}, {2, 2, 4}, 1, {{1}, {1}, "same_lower", {}}, true},
        {"1-D two groups", {1, 4, 8}, {6, 2, 3}, 2, {{1}, {1}, "custom", {1, 1}}, true},
        {"1-D depthwise kernel 9", {1, 5, 20}, {5, 1, 9}, 5, {{1}, {1}, "same", {}}, true},
        {"1-D depthwise strided and dilated",
         {2, 3, 17},
         {3, 1, 4},
         3,
         {{3}, {2}, "custom", {3, 2}},
         false},
        {"1-D channel multiplier", {1, 3, 7}, {6, 1, 3}, 3, {{1}, {1}, "valid", {}}, true},
        {"2-D subsampling",
         {1, 2, 9, 7},
         {3, 2, 3, 3},
         1,
         {{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}},
         true},
        {"2-D dilation, same", {1, 2, 6, 8}, {2, 2, 3, 2}, 1, {{1, 2}, {2, 1}, "same", {}}, false},
        {"2-D depthwise",
         {1, 4, 5, 6},
         {4, 1, 3, 3},
         4,
         {{2, 1}, {1, 1}, "custom", {1, 0, 2, 1}},
         true},
        {"2-D depthwise subsampling, stride 2 on both axes",
         {1, 3, 9, 7},
         {3, 1, 3, 3},
         3,
         {{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}},
         true},
        {"2-D depthwise stride 3, dilated, same",
         {2, 2, 11, 10},
         {2, 1, 3, 2},
         2,
         {{3, 3}, {2, 1}, "same", {}},
         false},
        {"2-D depthwise stride 2, uneven pads",
         {1, 2, 8, 9},
         {2, 1, 2, 4},
         2,
         {{2, 2}, {1, 2}, "custom", {0, 3, 2, 1}},
         true},
        {"2-D depthwise same_lower",
         {1, 2, 6, 5},
         {2, 1, 2, 4},
         2,
         {{1, 1}, {1, 1}, "same_lower", {}},
         true},
        {"1-D depthwise stride 2, pads after",
         {2, 3, 16},
         {3, 1, 5},
         3,
         {{2}, {1}, "custom", {0, 3}},
         true},
        {"2-D 1x1", {2, 3, 4, 5}, {2, 3, 1, 1}, 1, {{1, 1}, {1, 1}, "valid", {}}, true},
        {"3-D", {1, 2, 4, 5, 3}, {2, 2, 2, 3, 2}, 1, {{1, 2, 1}, {1, 1, 1}, "same", {}}, true},
        {"2-D subsampling fp16",
         {1, 2, 9, 7},
         {3, 2, 3, 3},
         1,
         {{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}},
         true,
         "fp16"},
        {"1-D depthwise fp16", {1, 5, 20}, {5, 1, 9}, 5, {{1}, {1}, "same", {}}, true, "fp16"},
        {"2-D depthwise subsampling fp16",
         {1, 3, 9, 7},
         {3, 1, 3, 3},
         3,
         {{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}},
         true,
         "fp16"},
    };
    return cases;
}

// Seed 7 and a fixed order of draws (x, then weight, then bias) give each case the same values on
// every run; inserting a case changes the draws of every case after it.
TEST(ConvolutionTest, RandomInputsMatchThePlainLoops) {
    std::mt19937 rng(7);
    for (const auto& c : convCases()) {
        SCOPED_TRACE(c.label);
        const Values x = randomValues(rng, c.x, c.dtype);
        const Values w = randomValues(rng, c.weight, c.dtype);
        const std::vector<double> bias =
            c.bias ? randomValues(rng, {c.weight[0]}, c.dtype).data : std::vector<double>{};
        // The plain-loop result supplies both the expected values and the declared result shape.
        const Values want = referenceConv(x, w, bias, c.groups, c.window);
        const auto y = run(
            {{"x", x}},
            [&](W& m) { addConv(m, "conv", w, bias, c.groups, c.window, c.dtype, want.shape); },
            c.dtype);
        // fp16 results are checked to 1e-2 and fp32 results to 1e-4.
        expectClose(y, want, c.dtype == "fp16" ? 1e-2 : 1e-4);
    }
}

// ---- transposed convolution ----

TEST(ConvolutionTest, TransposedWorkedExamples) {
    // x = [1, 2, 3] with a ones kernel of 3 and stride 2 scatters each x[i] over outputs 2i to 2i
    // + 2. That fills (3 − 1)·2 + 3 = 7 cells: [1, 1, 1 + 2, 2, 2 + 3, 3, 3]. Pads 1 and 1 crop
    // one cell from each end, giving [1, 3, 2, 5, 3]. Kernel [1, 2] with stride 2 lays x[i]·[1, 2]
    // side by side: [1, 2, 2, 4, 3, 6].
    const Values x{{1, 1, 3}, {1, 2, 3}};
    const std::vector<ConvExample> cases = {
        {"stride 2",
         x,
         {{1, 1, 3}, {1, 1, 1}},
         {},
         1,
         {{2}, {1}, "valid", {}},
         {{1, 1, 7}, {1, 1, 3, 2, 5, 3, 3}}},
        {"stride 2, cropped",
         x,
         {{1, 1, 3}, {1, 1, 1}},
         {},
         1,
         {{2}, {1}, "custom", {1, 1}},
         {{1, 1, 5}, {1, 3, 2, 5, 3}}},
        {"kernel 2, stride 2",
         x,
         {{1, 1, 2}, {1, 2}},
         {},
         1,
         {{2}, {1}, "valid", {}},
         {{1, 1, 6}, {1, 2, 2, 4, 3, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto y = run({{"x", c.x}}, [&](W& w) {
            addConv(w, "conv_transpose", c.weight, c.bias, c.groups, c.window, "fp32",
                    c.expected.shape);
        });
        expectClose(y, c.expected, 1e-6);
    }
}

// Transposed weights are [Cin, Cout / groups, *K], so Cout and the bias length are weight[1] ·
// groups. The upsampler gives (7 − 1)·8 + 16 − (4 + 4) = 56 outputs, eight per input sample.
TEST(ConvolutionTest, TransposedRandomInputsMatchThePlainLoops) {
    struct Case {
        std::string label;
        Shape x;
        Shape weight;  // [Cin, Cout / groups, *K]
        std::int64_t groups;
        Window window;
        bool bias;
        std::string dtype = "fp32";
    };
    const std::vector<Case> cases = {
        {"1-D upsampler", {1, 4, 7}, {4, 3, 16}, 1, {{8}, {1}, "custom", {4, 4}}, true},
        {"1-D dilated, odd crop", {2, 2, 5}, {2, 3, 3}, 1, {{3}, {2}, "custom", {2, 1}}, false},
        {"1-D two groups", {1, 4, 6}, {4, 2, 4}, 2, {{2}, {1}, "valid", {}}, true},
        {"1-D same", {1, 2, 5}, {2, 2, 4}, 1, {{2}, {1}, "same", {}}, true},
        {"2-D", {1, 3, 4, 3}, {3, 2, 3, 2}, 1, {{2, 1}, {1, 2}, "custom", {1, 0, 0, 1}}, true},
        {"1-D upsampler fp16",
         {1, 4, 7},
         {4, 3, 16},
         1,
         {{8}, {1}, "custom", {4, 4}},
         true,
         "fp16"},
    };
    // Seed 11, with draws in the order x, weight, bias.
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Values x = randomValues(rng, c.x, c.dtype);
        const Values w = randomValues(rng, c.weight, c.dtype);
        const std::vector<double> bias =
            c.bias ? randomValues(rng, {c.weight[1] * c.groups}, c.dtype).data
                   : std::vector<double>{};
        const Values want = referenceConvTranspose(x, w, bias, c.groups, c.window);
        const auto y = run(
            {{"x", x}},
            [&](W& m) {
                addConv(m, "conv_transpose", w, bias, c.groups, c.window, c.dtype, want.shape);
            },
            c.dtype);
        expectClose(y, want, c.dtype == "fp16" ? 1e-2 : 1e-4);
    }
}

// The transposed convolution is the adjoint of the convolution with the same weight:
// <conv(a), b> = <a, conv_transpose(b)>.
TEST(ConvolutionTest, TransposedIsTheAdjointOfConv) {
    // With stride 2, dilation 2 and valid padding the kernel spans 2·(3 − 1) + 1 = 5, so the
    // forward output has (15 − 5) / 2 + 1 = 6 positions and shape [1, 6, 6]. The transposed run
    // maps that back to (6 − 1)·2 + 5 = 15 positions over 4 channels.
    std::mt19937 rng(5);
    const Window p{{2}, {2}, "valid", {}};
    const Values a = randomValues(rng, {1, 4, 15});
    const Values w = randomValues(rng, {6, 2, 3});  // conv: 4 -> 6 in 2 groups
    // Here the reference result supplies only the shape that b and the conv output take.
    const Values forward = referenceConv(a, w, {}, 2, p);
    const Values b = randomValues(rng, forward.shape);
    const auto conv =
        run({{"x", a}}, [&](W& m) { addConv(m, "conv", w, {}, 2, p, "fp32", forward.shape); });
    // conv_transpose takes the weight as [Cin, Cout / groups, K]: the conv weight's [6, 2, 3]
    // read with its first axis as the input channels.
    const auto back = run({{"x", b}}, [&](W& m) {
        addConv(m, "conv_transpose", w, {}, 2, p, "fp32", {1, 4, 15});
    });
    // Both inner products are summed in double over the model's own outputs: the [1, 6, 6] conv
    // result pairs with b, and the [1, 4, 15] transposed result pairs with a.
    double lhs = 0;
    double rhs = 0;
    const auto cv = mltest::valuesOf(conv);
    const auto bv = mltest::valuesOf(back);
    for (std::size_t k = 0; k < cv.size(); ++k) lhs += cv[k] * b.data[k];
    for (std::size_t k = 0; k < bv.size(); ++k) rhs += a.data[k] * bv[k];
    EXPECT_NEAR(lhs, rhs, 1e-4);
}

// ---- pools ----

MultiArray runPool(const std::string& op, const Values& x, const Pool& p, const Shape& out,
                   const std::string& dtype = "fp32") {
    // Builds one pool statement on x. kernel_sizes and ceil_mode are always given, and the
    // window's strides and padding are given with its dilations dropped.
    // exclude_padding_from_average is given only for avg_pool.
    return run(
        {{"x", x}},
        [&](W& w) {
            W::Args args{{"x", "x"},
                         {"kernel_sizes", listText(p.kernel)},
                         {"ceil_mode", W::boolean(p.ceil)}};
            Window win = p.window;
            win.dilations.clear();
            for (auto& a : windowArgs(win)) args.push_back(a);
            if (op == "avg_pool")
                args.push_back({"exclude_padding_from_average", W::boolean(p.exclude)});
            w.op("y", W::type(dtype, out), op, args);
        },
        dtype);
}

// Pool is {kernel, window, ceil, exclude}, and the last two are false unless given.
TEST(PoolingTest, WorkedExamples) {
    struct Case {
        std::string label;
        std::string op;
        Values x;
        Pool pool;
        Values expected;
    };
    // x5 = [1, 3, 2, 5, 4] with kernel 2 and stride 2 has two windows, giving max 3, 5 and means
    // 2, 3.5. Ceil mode adds a third window starting at 4 that holds only the last cell, so both
    // max and mean give 4.
    const Values x5{{1, 1, 5}, {1, 3, 2, 5, 4}};
    // x3 = [1, 2, 3] with kernel 3 and pads 1 is padded to [0, 1, 2, 3, 0]. Counting padding gives
    // 3/3, 6/3 and 5/3; excluding it gives 3/2, 2 and 5/2.
    const Values x3{{1, 1, 3}, {1, 2, 3}};
    // In the last case the padded input is [0, 1, …, 6, 0], and kernel 3 with stride 2 fits three
    // windows (means 1, 3, 5). Ceil mode adds a window at 6 covering the cell 6, one pad cell and
    // one cell past the padding, averaged as 6 / 2 = 3: the pad cell counts and the cell beyond it
    // does not.
    const std::vector<Case> cases = {
        {"max", "max_pool", x5, {{2}, {{2}, {}, "valid", {}}}, {{1, 1, 2}, {3, 5}}},
        {"max, ceil mode",
         "max_pool",
         x5,
         {{2}, {{2}, {}, "valid", {}}, true},
         {{1, 1, 3}, {3, 5, 4}}},
        {"average counting padding",
         "avg_pool",
         x3,
         {{3}, {{1}, {}, "custom", {1, 1}}},
         {{1, 1, 3}, {1, 2, 1.6666667}}},
        {"average excluding padding",
         "avg_pool",
         x3,
         {{3}, {{1}, {}, "custom", {1, 1}}, false, true},
         {{1, 1, 3}, {1.5, 2, 2.5}}},
        {"average, ceil mode",
         "avg_pool",
         x5,
         {{2}, {{2}, {}, "valid", {}}, true},
         {{1, 1, 3}, {2, 3.5, 4}}},
        {"average, ceil mode past the padding",
         "avg_pool",
         {{1, 1, 6}, {1, 2, 3, 4, 5, 6}},
         {{3}, {{2}, {}, "custom", {1, 1}}, true},
         {{1, 1, 4}, {1, 3, 5, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectClose(runPool(c.op, c.x, c.pool, c.expected.shape), c.expected, 1e-6);
    }
}

// Every case runs as both max_pool and avg_pool, each with a fresh input drawn from seed 3.
TEST(PoolingTest, RandomInputsMatchThePlainLoops) {
    struct Case {
        std::string label;
        Shape x;
        Pool pool;
        std::string dtype = "fp32";
    };
    const std::vector<Case> cases = {
        {"1-D stride 3 kernel 3", {2, 3, 20}, {{3}, {{3}, {}, "valid", {}}}},
        {"1-D ceil mode, uneven end", {1, 2, 11}, {{3}, {{2}, {}, "valid", {}}, true}},
        {"1-D ceil mode with pads", {1, 2, 10}, {{4}, {{3}, {}, "custom", {1, 1}}, true}},
        {"1-D same", {1, 2, 9}, {{4}, {{2}, {}, "same", {}}}},
        {"1-D same_lower, padding excluded",
         {1, 2, 9},
         {{4}, {{2}, {}, "same_lower", {}}, false, true}},
        {"2-D", {1, 3, 7, 6}, {{3, 2}, {{2, 2}, {}, "custom", {1, 1, 0, 1}}}},
        {"2-D ceil mode, padding excluded",
         {1, 2, 7, 5},
         {{2, 3}, {{2, 2}, {}, "custom", {1, 1, 1, 1}}, true, true}},
        {"3-D", {1, 2, 4, 5, 3}, {{2, 2, 2}, {{1, 2, 1}, {}, "same", {}}}},
        {"2-D fp16", {1, 3, 7, 6}, {{3, 2}, {{2, 2}, {}, "custom", {1, 1, 0, 1}}}, "fp16"},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        for (const std::string op : {"max_pool", "avg_pool"}) {
            SCOPED_TRACE(c.label + " " + op);
            const Values x = randomValues(rng, c.x, c.dtype);
            const Values want = referencePool(op, x, c.pool);
            expectClose(runPool(op, x, c.pool, want.shape, c.dtype), want,
                        c.dtype == "fp16" ? 1e-2 : 1e-5);
        }
    }
}

// ---- ill-formed window operations ----

TEST(WindowOpsTest, IllFormedParametersFailNamingTheStatement) {
    // Each case must fail with the given kind and with a message containing the given text.
    struct Case {
        std::string label;
        std::function<void(W&)> body;
        MLError::Kind kind;
        std::string message;
    };
    using K = MLError::Kind;
    // x is [1, 4, 6]: four channels of six samples.
    const Values x{{1, 4, 6}, std::vector<double>(24, 1.0)};
    // conv(extra, weight) builds a conv over x with a ones weight, [2, 4, 3] unless one is given,
    // and appends the extra arguments after x and weight.
    auto conv = [](W::Args extra, Shape weight = {2, 4, 3}) {
        return [extra, weight](W& w) {
            w.weight("w", "fp32", weight,
                     std::vector<float>(static_cast<std::size_t>(countOf(weight)), 1.0f));
            W::Args args{{"x", "x"}, {"weight", "w"}};
            args.insert(args.end(), extra.begin(), extra.end());
            w.op("y", W::type("fp32", {1, 2, -1}), "conv", args);
        };
    };
    // With 4 input channels, groups 2 expects a weight of [Cout, 2, K], so [2, 4, 3] fails on
    // shape. A 7-wide kernel exceeds the 6 samples. A dilation or pad of 2147483647 makes the span
    // or padded length exceed the int32 range, so those two messages are matched only by their
    // start.
    const std::vector<Case> cases = {
        {"groups not dividing the channels", conv({{"groups", W::int32(3)}}), K::invalidInput,
         "conv 'y': groups 3 does not divide 4 input channels"},
        {"weight of the wrong channel count", conv({{"groups", W::int32(2)}}), K::shapeMismatch,
         "conv 'y': weight [2, 4, 3] does not fit 4 input channels in 2 groups"},
        // Parameters fixed in the program fail the load.
        {"a zero stride", conv({{"strides", W::ints({0})}}), K::fileMissingOrCorrupt,
         "conv 'y': strides must be 1 or more"},
        {"strides for another rank", conv({{"strides", W::ints({1, 1})}}), K::invalidInput,
         "conv 'y': strides has 2 entries for 1 spatial axes"},
        {"an unknown padding type", conv({{"pad_type", W::str("full")}}), K::fileMissingOrCorrupt,
         "conv 'y': unknown pad_type 'full'"},
        {"negative pads", conv({{"pad_type", W::str("custom")}, {"pad", W::ints({-1, 0})}}),
         K::fileMissingOrCorrupt, "conv 'y': pad must not be negative"},
        {"a kernel beyond the input", conv({}, {2, 4, 7}), K::invalidInput,
         "conv 'y': the kernel spans 7 but the padded input 6"},
        {"a dilation whose span overflows", conv({{"dilations", W::ints({2147483647})}}),
         K::invalidInput, "conv 'y': the kernel spans"},
        {"a pad that overflows the size",
         conv({{"pad_type", W::str("custom")}, {"pad", W::ints({2147483647, 2147483647})}}),
         K::invalidInput, "conv 'y'"},
        {"an input without spatial axes",
         [](W& w) {
             // Reshaped to [1, 24], the input has no spatial axis left.
             w.op("r", W::type("fp32", {1, 24}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({1, 24})}});
             w.weight("w", "fp32", {2, 24}, std::vector<float>(48, 1.0f));
             w.op("y", W::type("fp32", {1, 2}), "conv", {{"x", "r"}, {"weight", "w"}});
         },
         K::invalidInput, "conv 'y': conv takes [N, C, *D] with 1 to 3 spatial axes, not [1, 24]"},
        {"a transposed convolution cropping more than it has",
         [](W& w) {
             // Stride 1 and kernel 2 over 6 samples give (6 − 1) + 2 = 7 outputs, and pads 5 and 5
             // would crop 10 of them. The next case asks for length 8 against the same 7.
             w.weight("w", "fp32", {4, 1, 2}, std::vector<float>(8, 1.0f));
             w.op("y", W::type("fp32", {1, 1, -1}), "conv_transpose",
                  {{"x", "x"},
                   {"weight", "w"},
                   {"pad_type", W::str("custom")},
                   {"pad", W::ints({5, 5})}});
         },
         K::invalidInput, "conv_transpose 'y': pad crops 10 from an output of 7"},
        {"a transposed convolution's output_shape that differs",
         [](W& w) {
             w.weight("w", "fp32", {4, 1, 2}, std::vector<float>(8, 1.0f));
             w.op("y", W::type("fp32", {1, 1, -1}), "conv_transpose",
                  {{"x", "x"}, {"weight", "w"}, {"output_shape", W::ints({1, 1, 8})}});
         },
         K::shapeMismatch,
         "conv_transpose 'y': output_shape [1, 1, 8] differs from the computed [1, 1, 7]"},
        {"a pool without kernel sizes for every axis",
         [](W& w) {
             // Two kernel sizes are given for one spatial axis. In the next case a kernel of 0
             // fails at load, and its message also places the statement in the written program
             // file.
             w.op("y", W::type("fp32", {1, 4, -1}), "max_pool",
                  {{"x", "x"}, {"kernel_sizes", W::ints({2, 2})}});
         },
         K::invalidInput, "max_pool 'y': kernel_sizes has 2 entries for 1 spatial axes"},
        {"a pool kernel of 0",
         [](W& w) {
             w.op("y", W::type("fp32", {1, 4, -1}), "avg_pool",
                  {{"x", "x"}, {"kernel_sizes", W::ints({0})}});
         },
         K::fileMissingOrCorrupt,
         "model.mil line 5: avg_pool 'y': kernel_sizes must be 1 or more, not 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // failureOf yields the MLError of the case, and the message is matched as a substring.
        const MLError e = failureOf({{"x", x}}, c.body);
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// A parameter the program computes is checked when it is known: at the prediction.
TEST(WindowOpsTest, ParametersComputedAtRunTimeAreCheckedWhenRun) {
    // The strides come from input s, so they are only known at prediction.
    W w;
    w.input("x", "fp32", {1, 1, 4}).input("s", "int32", {1});
    w.constant("w", "fp32", {1, 1, 2}, {1, 1});
    w.op("y", W::type("fp32", {1, 1, -1}), "conv", {{"x", "x"}, {"weight", "w"}, {"strides", "s"}});
    w.output("y");
    // x = [1, 2, 3, 4] with weight [1, 1] and stride 2 takes the windows [1, 2] and [3, 4], giving
    // [3, 7].
    const auto x = mltest::arrayOf({1, 1, 4}, {1, 2, 3, 4});
    const auto stride = [](double v) {
        return mltest::arrayOf({1}, {v}, MultiArrayDataType::int32);
    };
    EXPECT_EQ(mltest::valuesOf(mltest::runOnce(w, "y", {{"x", x}, {"s", stride(2)}})),
              (std::vector<double>{3, 7}));
    try {
        // A zero stride now fails at run with invalidInput, whereas the same value fixed in the
        // program fails at load with fileMissingOrCorrupt.
        mltest::runOnce(w, "y", {{"x", x}, {"s", stride(0)}});
        ADD_FAILURE() << "ran";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::invalidInput) << e.what();
        EXPECT_NE(std::string(e.what()).find("conv 'y': strides must be 1 or more, not 0"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
