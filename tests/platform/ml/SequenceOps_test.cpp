// The LSTM and attention: the worked examples of their definitions, and random inputs in every
// direction and mask form against plain loops over the defining formulas.
#include <functional>

#include "OpTestSupport.hpp"

using namespace optest;
using platform::ml::CompiledModel;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MLError;

namespace {

// ---- LSTM ----

struct LstmWeights {
    // Row j of ih holds input weights for gate row j, read by referenceDirection as four blocks of
    // hidden rows each.
    std::vector<double> ih;  // [4H, I], gates i, f, o, z
    std::vector<double> hh;  // [4H, H]
    // 4H values, or empty for no bias.
    std::vector<double> bias;
};

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// sequence is [steps, batch, dirs * H]; h and c are the final states [batch, dirs * H].
struct LstmResult {
    Values sequence;
    Values h;
    Values c;
};

// One direction from the formulas, writing its half of the outputs.
void referenceDirection(const Values& x, const LstmWeights& w, std::int64_t hidden,
                        std::int64_t dir, std::int64_t dirs, bool backward,
                        const std::vector<double>& h0, const std::vector<double>& c0,
                        LstmResult& r) {
    // x is [steps, batch, input].
    const std::int64_t steps = x.shape[0];
    const std::int64_t batch = x.shape[1];
    const std::int64_t in = x.shape[2];
    // Both directions sit side by side in width, direction dir owning columns dir * hidden up to
    // dir * hidden + hidden - 1.
    const std::int64_t width = dirs * hidden;
    for (std::int64_t b = 0; b < batch; ++b) {
        // Initial states are this batch row's slice of h0 and c0 for this direction's half.
        std::vector<double> h(h0.begin() + b * width + dir * hidden,
                              h0.begin() + b * width + dir * hidden + hidden);
        std::vector<double> c(c0.begin() + b * width + dir * hidden,
                              c0.begin() + b * width + dir * hidden + hidden);
        for (std::int64_t k = 0; k < steps; ++k) {
            // A backward direction visits t from the last step, yet stores each output at its own
            // t, so the sequence stays in input order.
            const std::int64_t t = backward ? steps - 1 - k : k;
            std::vector<double> g(static_cast<std::size_t>(4 * hidden));
            // Gate pre-activations: bias plus the input weights times x[t] plus the recurrent
            // weights times the previous h.
            for (std::int64_t j = 0; j < 4 * hidden; ++j) {
                double sum = w.bias.empty() ? 0.0 : w.bias[j];
                for (std::int64_t i = 0; i < in; ++i)
                    sum += w.ih[j * in + i] * x.data[(t * batch + b) * in + i];
                for (std::int64_t i = 0; i < hidden; ++i) sum += w.hh[j * hidden + i] * h[i];
                g[j] = sum;
            }
            for (std::int64_t u = 0; u < hidden; ++u) {
                const double ig = sigmoid(g[u]);
                const double fg = sigmoid(g[hidden + u]);
                const double og = sigmoid(g[2 * hidden + u]);
                const double z = std::tanh(g[3 * hidden + u]);
                // c = f * c + i * z and h = o * tanh(c). In the first worked step, x = 1 and h = 0
                // give pre-activations {0.5, 0.5, 0.5, 1}, so i = f = o = 0.6225 and z = 0.7616,
                // hence c = 0.4741 and h = 0.2748.
                c[u] = fg * c[u] + ig * z;
                h[u] = og * std::tanh(c[u]);
                r.sequence.data[(t * batch + b) * width + dir * hidden + u] = h[u];
            }
        }
        // Final states are those after the last step processed, which is t = 0 for a backward
        // direction.
        for (std::int64_t u = 0; u < hidden; ++u) {
            r.h.data[b * width + dir * hidden + u] = h[u];
            r.c.data[b * width + dir * hidden + u] = c[u];
        }
    }
}

// direction is "forward", "reverse" or "bidirectional"; backward weights are used only for
// "bidirectional". runLstm writes h0 and c0 together whenever h0 is non-empty, so c0 must then be
// given too.
struct LstmCase {
    std::string label;
    std::string direction;
    bool outputSequence;
    Values x;
    std::int64_t hidden;
    LstmWeights forward;
    LstmWeights backward;
    std::vector<double> h0;  // empty: not given
    std::vector<double> c0;
    std::string dtype = "fp32";
};

LstmResult referenceLstm(const LstmCase& c) {
    const std::int64_t dirs = c.direction == "bidirectional" ? 2 : 1;
    const std::int64_t steps = c.x.shape[0];
    const std::int64_t batch = c.x.shape[1];
    const std::int64_t width = dirs * c.hidden;
    LstmResult r{{{steps, batch, width},
                  std::vector<double>(static_cast<std::size_t>(steps * batch * width))},
                 {{batch, width}, std::vector<double>(static_cast<std::size_t>(batch * width))},
                 {{batch, width}, std::vector<double>(static_cast<std::size_t>(batch * width))}};
    // Zero initial states are used when h0 or c0 is empty.
    const std::vector<double> zeros(static_cast<std::size_t>(batch * width), 0.0);
    const auto& h0 = c.h0.empty() ? zeros : c.h0;
    const auto& c0 = c.c0.empty() ? zeros : c.c0;
    // The first half runs backward only for "reverse".
    referenceDirection(c.x, c.forward, c.hidden, 0, dirs, c.direction == "reverse", h0, c0, r);
    // The second half of a bidirectional LSTM always runs backward with the backward weights,
    // reading its own half of the same h0 and c0.
    if (dirs == 2) referenceDirection(c.x, c.backward, c.hidden, 1, dirs, true, h0, c0, r);
    // Without output_sequence, the sequence result is just the final h reshaped to [1, batch,
    // width].
    if (!c.outputSequence) {
        r.sequence = {{1, batch, width}, r.h.data};
    }
    return r;
}

// The program's three results for the case.
std::vector<MultiArray> runLstm(const LstmCase& c, const Shape& sequenceShape) {
    const std::string& t = c.dtype;
    W w("ios17");
    w.input("x", t, c.x.shape);
    const std::int64_t in = c.x.shape[2];
    const std::int64_t width = (c.direction == "bidirectional" ? 2 : 1) * c.hidden;
    auto floats = [](const std::vector<double>& v) {
        return std::vector<float>(v.begin(), v.end());
    };
    std::string args = "x = x, direction = " + W::str(c.direction) +
                       ", output_sequence = " + W::boolean(c.outputSequence);
    // Writes one direction's weights, suffixed "_back" for the backward one, and appends matching
    // arguments; a bias is written only when present.
    auto add = [&](const std::string& suffix, const LstmWeights& lw) {
        w.weight("wih" + suffix, t, {4 * c.hidden, in}, floats(lw.ih));
        w.weight("whh" + suffix, t, {4 * c.hidden, c.hidden}, floats(lw.hh));
        args +=
            ", weight_ih" + suffix + " = wih" + suffix + ", weight_hh" + suffix + " = whh" + suffix;
        if (!lw.bias.empty()) {
            w.weight("b" + suffix, t, {4 * c.hidden}, floats(lw.bias));
            args += ", bias" + suffix + " = b" + suffix;
        }
    };
    add("", c.forward);
    if (c.direction == "bidirectional") add("_back", c.backward);
    // h0 and c0 are written together, and only h0 decides whether they are.
    if (!c.h0.empty()) {
        w.weight("h0", t, {c.x.shape[1], width}, floats(c.h0));
        w.weight("c0", t, {c.x.shape[1], width}, floats(c.c0));
        args += ", initial_h = h0, initial_c = c0";
    }
    const Shape state{c.x.shape[1], width};
    // The statement declares its three result types and is named "y", the name the refusal
    // messages quote.
    w.raw(W::type(t, sequenceShape) + " y, " + W::type(t, state) + " h, " + W::type(t, state) +
          " c = lstm(" + args + ")[name = string(\"y\")];");
    w.output("y").output("h").output("c");
    mltest::TempFolder dir;
    w.write(dir.path() / "L.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "L.mlmodelc");
    auto out = model->prediction(
        DictionaryFeatureProvider({{"x", mltest::arrayOf(c.x.shape, c.x.data, arrayType(t))}}));
    return {mltest::outputOf(*out, "y"), mltest::outputOf(*out, "h"), mltest::outputOf(*out, "c")};
}

TEST(LstmTest, WorkedExamples) {
    // Two steps, batch 1, input 1, with x = 1 then 2. With H = 1, the input weights give the gates
    // 0.5 and the candidate 1.0, and the recurrent weights give 0.1 and 0.2.
    const Values x{{2, 1, 1}, {1, 2}};
    const LstmWeights plain{{0.5, 0.5, 0.5, 1.0}, {0.1, 0.1, 0.1, 0.2}, {}};
    const LstmWeights biased{{0.5, 0.5, 0.5, 1.0}, {0.1, 0.1, 0.1, 0.2}, {1, 0, 0, 0.5}};
    struct Case {
        LstmCase lstm;
        Values sequence;
        Values h;
        Values c;
    };
    // The bidirectional second column runs backward from x = 2: c = 0.7048 and h = 0.4440 at t =
    // 1, then 0.4681658 at t = 0, which is also that half's final h.
    const std::vector<Case> cases = {
        {{"forward", "forward", true, x, 1, plain, {}, {}, {}},
         {{2, 1, 1}, {0.2748002, 0.5790797}},
         {{1, 1}, {0.5790797}},
         {{1, 1}, {1.0617607}}},
        {{"forward with bias", "forward", true, x, 1, biased, {}, {}, {}},
         {{2, 1, 1}, {0.3916271, 0.6573457}},
         {{1, 1}, {0.6573457}},
         {{1, 1}, {1.4213599}}},
        {{"bidirectional", "bidirectional", true, x, 1, plain, plain, {}, {}},
         {{2, 1, 2}, {0.2748002, 0.4681658, 0.5790797, 0.4440310}},
         {{1, 2}, {0.5790797, 0.4681658}},
         {{1, 2}, {1.0617607, 0.9500152}}},
        {{"last step only", "forward", false, x, 1, plain, {}, {}, {}},
         {{1, 1, 1}, {0.5790797}},
         {{1, 1}, {0.5790797}},
         {{1, 1}, {1.0617607}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lstm.label);
        const auto out = runLstm(c.lstm, c.sequence.shape);
        expectClose(out[0], c.sequence, 1e-6);
        expectClose(out[1], c.h, 1e-6);
        expectClose(out[2], c.c, 1e-6);
    }
}

// A fixed seed makes every random case repeatable.
TEST(LstmTest, RandomInputsMatchThePlainLoops) {
    std::mt19937 rng(19);
    const std::int64_t hidden = 5;
    const std::int64_t in = 3;
    auto weights = [&](bool bias, const std::string& t) {
        return LstmWeights{randomValues(rng, {4 * hidden, in}, t).data,
                           randomValues(rng, {4 * hidden, hidden}, t).data,
                           bias ? randomValues(rng, {4 * hidden}, t).data : std::vector<double>{}};
    };
    struct Shape3 {
        std::string label;
        std::string direction;
        bool outputSequence;
        bool states;
        std::string dtype;
    };
    const std::vector<Shape3> shapes = {
        {"forward", "forward", true, true, "fp32"},
        {"reverse", "reverse", true, false, "fp32"},
        {"bidirectional", "bidirectional", true, true, "fp32"},
        {"bidirectional, last step", "bidirectional", false, true, "fp32"},
        {"bidirectional fp16", "bidirectional", true, true, "fp16"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.label);
        const std::int64_t dirs = s.direction == "bidirectional" ? 2 : 1;
        // Braced initialisers evaluate left to right, so the random draws happen in a fixed order;
        // forward weights always get a bias and backward weights never do.
        LstmCase c{s.label,
                   s.direction,
                   s.outputSequence,
                   randomValues(rng, {6, 2, in}, s.dtype),
                   hidden,
                   weights(true, s.dtype),
                   weights(false, s.dtype),
                   {},
                   {},
                   s.dtype};
        // Every shape except "reverse" also passes random initial states.
        if (s.states) {
            c.h0 = randomValues(rng, {2, dirs * hidden}, s.dtype).data;
            c.c0 = randomValues(rng, {2, dirs * hidden}, s.dtype).data;
        }
        const LstmResult want = referenceLstm(c);
        // The reference's sequence shape, [6, 2, width] or [1, 2, width], sets the declared output
        // shape.
        const auto out = runLstm(c, want.sequence.shape);
        // fp16 runs are checked at 1e-2 and fp32 runs at 1e-5.
        const double tolerance = s.dtype == "fp16" ? 1e-2 : 1e-5;
        expectClose(out[0], want.sequence, tolerance);
        expectClose(out[1], want.h, tolerance);
        expectClose(out[2], want.c, tolerance);
    }
}

// Each case adds one argument to a minimal lstm with H = 1 and expects its load or run to fail
// with the given kind and a message naming statement 'y'.
TEST(LstmTest, WhatItDoesNotComputeIsRefusedNamingTheStatement) {
    struct Case {
        std::string label;
        std::string extra;
        MLError::Kind kind;
        std::string message;
    };
    using K = MLError::Kind;
    const std::vector<Case> cases = {
        {"another gate activation", ", recurrent_activation = string(\"hard_sigmoid\")",
         K::unsupportedOperation, "lstm 'y': recurrent_activation 'hard_sigmoid' is not supported"},
        {"a clip", ", clip = fp32(1.0)", K::unsupportedOperation,
         "lstm 'y': clip is not supported"},
        {"an unknown direction", ", direction = string(\"sideways\")", K::fileMissingOrCorrupt,
         "lstm 'y': unknown direction 'sideways'"},
        {"a recurrent weight of another size", ", weight_hh = bad", K::shapeMismatch,
         "lstm 'y': weight_hh [4, 2] should be [4, 1]"},
        {"initial states of another size", ", initial_h = bad, initial_c = bad", K::shapeMismatch,
         "lstm 'y': initial_h [4, 2] should be [1, 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w("ios17");
        w.input("x", "fp32", {2, 1, 1});
        w.constant("wih", "fp32", {4, 1}, {1, 1, 1, 1});
        w.constant("whh", "fp32", {4, 1}, {1, 1, 1, 1});
        // bad is [4, 2], while H = 1 needs [4, 1] for weight_hh and [1, 1] for the initial states.
        w.constant("bad", "fp32", {4, 2}, {1, 1, 1, 1, 1, 1, 1, 1});
        std::string args = "x = x, weight_ih = wih" + c.extra;
        // A case that passes its own weight_hh must not receive the default one as well.
        if (c.extra.find("weight_hh") == std::string::npos) args += ", weight_hh = whh";
        w.raw("tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> s = lstm(" +
              args + ")[name = string(\"y\")];");
        w.output("y");
        try {
            // runOnce is expected to throw; getting past it records a failure.
            mltest::runOnce(w, "y", {{"x", mltest::arrayOf({2, 1, 1}, {1, 2})}});
            ADD_FAILURE() << "ran";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // The message only has to contain the expected text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ---- attention ----

// softmax(q kᵀ/√E + mask) v, the mask given per (head, i, j).
Values referenceAttention(
    const Values& q, const Values& k, const Values& v,
    const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& mask) {
    // All axes before the last two are treated as one flattened head axis: q is [..., L, E], k is
    // [..., S, E] and v is [..., S, Ev], with k and v sharing q's leading axes.
    const std::size_t r = q.shape.size();
    const std::int64_t l = q.shape[r - 2];
    const std::int64_t e = q.shape[r - 1];
    const std::int64_t s = k.shape[r - 2];
    const std::int64_t ev = v.shape[r - 1];
    const std::int64_t heads = countOf(q.shape) / (l * e);
    Shape outShape = q.shape;
    outShape.back() = ev;
    Values out{outShape, std::vector<double>(static_cast<std::size_t>(heads * l * ev), 0.0)};
    for (std::int64_t hd = 0; hd < heads; ++hd) {
        for (std::int64_t i = 0; i < l; ++i) {
            std::vector<double> w(static_cast<std::size_t>(s));
            double peak = -INFINITY;
            for (std::int64_t j = 0; j < s; ++j) {
                double dot = 0;
                for (std::int64_t a = 0; a < e; ++a)
                    dot += q.data[(hd * l + i) * e + a] * k.data[(hd * s + j) * e + a];
                // Scores are scaled by sqrt(E) before the mask is added, so a mask entry of minus
                // infinity gives that key zero weight.
                w[j] = dot / std::sqrt(static_cast<double>(e)) + mask(hd, i, j);
                peak = std::max(peak, w[j]);
            }
            double sum = 0;
            // Subtracting the row maximum before exp leaves the softmax unchanged. In the unmasked
            // worked case the scores are 0.7071 and 0, giving weights 0.6698 and 0.3302, so 0.6698
            // * {1, 2} + 0.3302 * {3, 4} = {1.6605, 2.6605}.
            for (auto& x : w) sum += (x = std::exp(x - peak));
            for (std::int64_t a = 0; a < ev; ++a) {
                double acc = 0;
                for (std::int64_t j = 0; j < s; ++j)
                    acc += w[j] / sum * v.data[(hd * s + j) * ev + a];
                out.data[(hd * l + i) * ev + a] = acc;
            }
        }
    }
    return out;
}

// The mask callback must define a value named "m", which is passed as attn_mask; the result has
// q's shape with v's last axis, in an ios18 program.
MultiArray runAttention(const Values& q, const Values& k, const Values& v,
                        const std::function<void(W&)>& mask, const std::string& dtype = "fp32") {
    return run(
        {{"q", q}, {"k", k}, {"v", v}},
        [&](W& w) {
            W::Args args{{"query", "q"}, {"key", "k"}, {"value", "v"}};
            if (mask) {
                mask(w);
                args.push_back({"attn_mask", "m"});
            }
            Shape out = q.shape;
            out.back() = v.shape.back();
            w.op("y", W::type(dtype, out), "scaled_dot_product_attention", args);
        },
        dtype, "ios18");
}

// A boolean mask keeps the keys marked 1: {1, 0} keeps only key 0, giving {1, 2}. The causal mask
// lets query row 0 see key 0 only, while row 1 with q {0, 1} sees both keys, weighted 0.3302 and
// 0.6698, giving {2.3395, 3.3395}.
TEST(AttentionTest, WorkedExamples) {
    const Values q{{1, 1, 2}, {1, 0}};
    const Values k{{1, 2, 2}, {1, 0, 0, 1}};
    const Values v{{1, 2, 2}, {1, 2, 3, 4}};
    struct Case {
        std::string label;
        Values q;
        std::function<void(W&)> mask;
        Values expected;
    };
    const std::vector<Case> cases = {
        {"no mask", q, nullptr, {{1, 1, 2}, {1.6604769, 2.6604769}}},
        {"a boolean mask",
         q,
         [](W& w) {
             w.constant("m", "bool", {1, 2}, {1, 0});
         },
         {{1, 1, 2}, {1, 2}}},
        {"a float mask",
         q,
         [](W& w) {
             w.constant("m", "fp32", {1, 2}, {0, -1});
         },
         {{1, 1, 2}, {1.3070787, 2.3070787}}},
        {"a causal mask",
         {{1, 2, 2}, {1, 0, 0, 1}},
         [](W& w) {
             w.constant("m", "bool", {2, 2}, {1, 0, 1, 1});
         },
         {{1, 2, 2}, {1, 2, 2.3395231, 3.3395231}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectClose(runAttention(c.q, k, v, c.mask), c.expected, 1e-6);
    }
}

TEST(AttentionTest, RandomInputsMatchThePlainLoops) {
    std::mt19937 rng(23);
    for (const std::string dtype : {"fp32", "fp16"}) {
        // Batch 2, 3 heads, 4 queries of width 8, against 6 keys and values of width 5.
        const Values q = randomValues(rng, {2, 3, 4, 8}, dtype);
        const Values k = randomValues(rng, {2, 3, 6, 8}, dtype);
        const Values v = randomValues(rng, {2, 3, 6, 5}, dtype);
        const double tolerance = dtype == "fp16" ? 1e-2 : 1e-5;
        {
            SCOPED_TRACE("no mask " + dtype);
            expectClose(runAttention(q, k, v, nullptr, dtype),
                        referenceAttention(q, k, v, [](auto, auto, auto) { return 0.0; }),
                        tolerance);
        }
        {
            // A float mask per batch entry, broadcast over heads.
            SCOPED_TRACE("float mask " + dtype);
            const Values m = randomValues(rng, {2, 1, 4, 6}, dtype);
            const auto y = runAttention(
                q, k, v,
                [&](W& w) {
                    w.weight("m", dtype, m.shape, std::vector<float>(m.data.begin(), m.data.end()));
                },
                dtype);
            expectClose(y,
                        referenceAttention(q, k, v,
                                           [&](std::int64_t hd, std::int64_t i, std::int64_t j) {
                                               // Flattened head hd is batch * 3 + head, so hd / 3
                                               // picks the mask's batch entry, e.g. hd = 4 reads
                                               // offset (1 * 4 + i) * 6 + j.
                                               return m.data[((hd / 3) * 4 + i) * 6 + j];
                                           }),
                        tolerance);
        }
        {
            // A padding mask over the keys, shared by every head and query.
            SCOPED_TRACE("boolean key mask " + dtype);
            // Keys 2 and 4 are masked out, so each gets minus infinity in the reference and zero
            // weight.
            const std::vector<double> keep = {1, 1, 0, 1, 0, 1};
            const auto y = runAttention(
                q, k, v, [&](W& w) { w.constant("m", "bool", {6}, keep); }, dtype);
            expectClose(y,
                        referenceAttention(q, k, v,
                                           [&](auto, auto, std::int64_t j) {
                                               return keep[static_cast<std::size_t>(j)] != 0
                                                          ? 0.0
                                                          : -INFINITY;
                                           }),
                        tolerance);
        }
    }
}

// q is fixed at [1, 2, 4], filled with 0.5; each case varies k, v or the mask, and each must fail
// with shapeMismatch and a message prefixed by the statement name.
TEST(AttentionTest, ShapesThatDisagreeFailNamingTheStatement) {
    struct Case {
        std::string label;
        Shape k;
        Shape v;
        Shape mask;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"keys of another width",
         {1, 3, 5},
         {1, 3, 2},
         {},
         "key and query differ in their last axis"},
        {"values of another length", {1, 3, 4}, {1, 2, 2}, {}, "value and key differ in length"},
        {"other leading axes", {2, 3, 4}, {2, 3, 2}, {}, "their leading axes differ"},
        {"a mask that does not broadcast",
         {1, 3, 4},
         {1, 3, 2},
         {3, 3},
         "attn_mask [3, 3] does not broadcast to [1, 2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            runAttention(
                {{1, 2, 4}, std::vector<double>(8, 0.5)},
                {c.k, std::vector<double>(static_cast<std::size_t>(countOf(c.k)), 0.5)},
                {c.v, std::vector<double>(static_cast<std::size_t>(countOf(c.v)), 0.5)},
                c.mask.empty() ? std::function<void(W&)>() : [&](W& w) {
                    w.constant("m", "fp32", c.mask,
                               std::vector<double>(static_cast<std::size_t>(countOf(c.mask)), 0.0));
                });
            ADD_FAILURE() << "ran";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), MLError::Kind::shapeMismatch) << e.what();
            EXPECT_NE(std::string(e.what()).find("scaled_dot_product_attention 'y': " + c.message),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
