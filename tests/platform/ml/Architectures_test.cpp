// Whole architectures of the model families the library downloads, written at small sizes with
// random weights and run by the interpreter, each against a reference computed here by plain
// loops: in fp32 to 1e-4, and with fp16 weights and values to 1e-2 relative.
#include <functional>

#include "ReferenceOps.hpp"
#include "ml/CompiledModel.hpp"

using namespace optest;
using platform::ml::CompiledModel;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MLError;

namespace {

// ---- the program side: statements with fresh names and tracked shapes ----

class Net {
  public:
    // The generator is held by reference, not copied, so the Net and the test's own randomValues
    // calls draw from one sequence; the seed then fixes every input, weight and reference value in
    // the order statements are built.
    Net(std::string dtype, std::mt19937& rng) : dtype_(std::move(dtype)), rng_(rng) {}

    std::string input(const std::string& name, const Values& v, const std::string& dtype = "") {
        // Type defaults to the Net's dtype; the Transducer token and the decoder position override
        // it with int32.
        const std::string t = dtype.empty() ? dtype_ : dtype;
        w_.input(name, t, v.shape);
        // The value is what run feeds in; emplace keeps the first value if a name repeats, while
        // shapes_ takes the new shape.
        features_.emplace(name, mltest::arrayOf(v.shape, v.data, arrayType(t)));
        shapes_[name] = v.shape;
        return name;
    }
    // A weight of random values in [-scale, scale), as the program holds them; `out` gets them.
    std::string weight(const Shape& shape, double scale, Values& out) {
        // Drawn as fp32, scaled, then rounded through held, so the Values handed back equal what
        // the program stores even in fp16, and the reference starts from the same numbers.
        out = randomValues(rng_, shape, "fp32");
        for (auto& v : out.data) v = held(v * scale);
        return constant(out);
    }
    std::string constant(const Values& v) {
        // Constants and op results share next_, so no number repeats across w and v names; after
        // three weights, the next op is v3.
        const std::string name = "w" + std::to_string(next_++);
        // Values narrow from double to float here; weight and ones pass values already through
        // held, so nothing more is lost for them.
        w_.weight(name, dtype_, v.shape, std::vector<float>(v.data.begin(), v.data.end()));
        shapes_[name] = v.shape;
        return name;
    }
    // Only the declared shape is recorded and nothing is inferred, so out must match what the
    // operation yields; linear, transpose and the other helpers size their outputs from it.
    std::string op(const std::string& op, const Shape& out, W::Args args) {
        const std::string name = "v" + std::to_string(next_++);
        w_.op(name, W::type(dtype_, out), op, args);
        shapes_[name] = out;
        return name;
    }
    // Several results of one statement, named after it.
    std::vector<std::string> ops(const std::string& op, const std::vector<Shape>& outs,
                                 const std::string& args) {
        // Every result takes dtype_. For three outputs on counter 5 the text is T v5, T v5_1, T
        // v5_2 = lstm(args)[name = string("v5")]; with each T the type for its shape: the first
        // result carries the statement's name, the rest add _1, _2.
        const std::string name = "v" + std::to_string(next_++);
        std::string text;
        std::vector<std::string> names;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            names.push_back(k == 0 ? name : name + "_" + std::to_string(k));
            text += (k ? ", " : "") + W::type(dtype_, outs[k]) + " " + names.back();
            shapes_[names.back()] = outs[k];
        }
        w_.raw(text + " = " + op + "(" + args + ")[name = string(\"" + name + "\")];");
        return names;
    }
    // std::map::at throws out_of_range for any name never declared through input, constant, op or
    // ops, which includes state names.
    const Shape& shape(const std::string& name) const { return shapes_.at(name); }
    // The value as the program's type holds it.
    double held(double v) const {
        // fp32 rounds to the nearest float; fp16 goes through a half and back, so 0.1 becomes
        // about 0.09998. Any dtype other than fp16 is treated as fp32.
        if (dtype_ != "fp16") return static_cast<float>(v);
        return platform::accel::halfToFloat(platform::accel::floatToHalf(static_cast<float>(v)));
    }
    const std::string& dtype() const { return dtype_; }

    void raw(const std::string& statement) { w_.raw(statement); }
    void stateInput(const std::string& name, const Shape& shape) {
        // States get no entry in shapes_ or features_; the decoder test supplies their contents
        // through the state object passed to prediction.
        w_.stateInput(name, dtype_, shape);
    }
    // Loads the program with the given outputs, for several predictions.
    std::shared_ptr<platform::ml::Model> load(const std::vector<std::string>& outputs) {
        // Writes into folder_, which lives as long as the Net rather than only this call;
        // features_ is not used, so predictions supply their own inputs.
        for (const auto& o : outputs) w_.output(o);
        w_.write(folder_.path() / "A.mlmodelc");
        return CompiledModel::load(folder_.path() / "A.mlmodelc");
    }

    // Runs the program; the outputs named.
    std::vector<MultiArray> run(const std::vector<std::string>& outputs) {
        // Writes and loads from a folder local to this call and predicts once with the inputs
        // stored by input. Both run and load add the outputs each time they are called, and each
        // test calls exactly one of them once, after its last statement.
        for (const auto& o : outputs) w_.output(o);
        mltest::TempFolder dir;
        w_.write(dir.path() / "A.mlmodelc");
        auto model = CompiledModel::load(dir.path() / "A.mlmodelc");
        auto out = model->prediction(DictionaryFeatureProvider(features_));
        std::vector<MultiArray> arrays;
        // Arrays come back in the order of outputs, so got[0] is the first name given.
        for (const auto& o : outputs) arrays.push_back(mltest::outputOf(*out, o));
        return arrays;
    }

    // ---- common layers ----
    std::string linear(const std::string& x, std::int64_t out, Values& weight, Values& bias) {
        // Weight scale 1/sqrt(in) keeps outputs near the inputs' size: for in = 8 it is about
        // 0.354, while the bias uses 0.1. Only the last axis changes, so x [1, 3, 6] with out 7
        // gives [1, 3, 7].
        const Shape& s = shape(x);
        const std::int64_t in = s.back();
        const std::string wn =
            this->weight({out, in}, 1.0 / std::sqrt(static_cast<double>(in)), weight);
        const std::string bn = this->weight({out}, 0.1, bias);
        Shape o = s;
        o.back() = out;
        return op("linear", o, {{"x", x}, {"weight", wn}, {"bias", bn}});
    }
    std::string unary(const std::string& name, const std::string& x) {
        return op(name, shape(x), {{"x", x}});
    }
    std::string binary(const std::string& name, const std::string& x, const std::string& y) {
        return op(name, shape(x), {{"x", x}, {"y", y}});
    }
    std::string scaled(const std::string& x, double factor) {
        // The factor is written as an fp32 literal whatever dtype_ is; leakyRelu and abs use -1 to
        // form -x.
        return op("mul", shape(x), {{"x", x}, {"y", W::fp32(factor)}});
    }
    // x * sigmoid(x)
    std::string silu(const std::string& x) { return binary("mul", x, unary("sigmoid", x)); }
    // relu(x) - slope * relu(-x)
    std::string leakyRelu(const std::string& x, double slope) {
        // For x = -2 and slope 0.01: relu(x) is 0 and relu(-x) is 2, so the result is 0 - 0.02 =
        // -0.02; for x = 3 it is 3 - 0 = 3.
        const std::string negative = unary("relu", scaled(x, -1));
        return binary("sub", unary("relu", x), scaled(negative, slope));
    }
    // relu(x) + relu(-x)
    std::string abs(const std::string& x) {
        // For x = -3: relu(-3) + relu(3) = 0 + 3 = 3; at most one term is ever nonzero.
        return binary("add", unary("relu", x), unary("relu", scaled(x, -1)));
    }
    std::string layerNorm(const std::string& x, Values& gamma, Values& beta) {
        const std::int64_t d = shape(x).back();
        // gamma is assigned inside the call, so the caller's Values hold exactly the near-1 values
        // the constant carries. Axes -1 and epsilon 1e-5 match layerNormOf.
        const std::string g = constant(gamma = ones(d, 0.2));
        const std::string b = this->weight({d}, 0.1, beta);
        return op("layer_norm", shape(x),
                  {{"x", x},
                   {"axes", W::ints({-1})},
                   {"gamma", g},
                   {"beta", b},
                   {"epsilon", W::fp32(1e-5)}});
    }
    std::string transpose(const std::string& x, const Ints& perm) {
        Shape o;
        // Output axis k takes input axis perm[k]: [1, 4, 8] with perm {2, 0, 1} becomes [8, 1, 4].
        for (auto p : perm) o.push_back(shape(x)[static_cast<std::size_t>(p)]);
        return op("transpose", o, {{"x", x}, {"perm", W::ints(perm)}});
    }
    std::string reshape(const std::string& x, const Shape& to) {
        // The target is both the declared shape and the shape argument, so its element count must
        // equal the input's.
        return op("reshape", to, {{"x", x}, {"shape", W::ints(to)}});
    }
    std::string logSoftmax(const std::string& x) {
        // logSoftmaxOf computes the same result, but subtracts each row's maximum first.
        return unary("log", op("softmax", shape(x), {{"x", x}, {"axis", W::int32(-1)}}));
    }
    // Values near 1: 1 + uniform noise of `spread`.
    Values ones(std::int64_t n, double spread) {
        // Unlike weight, no dtype is passed to randomValues. Each draw x becomes held(1 + spread *
        // x), so with spread 0.2 a draw of 0.5 gives 1.1; gammas and batch-norm variances come
        // from here.
        Values v = randomValues(rng_, {n});
        for (auto& x : v.data) x = held(1.0 + spread * x);
        return v;
    }

  private:
    // Holds the program written by load for as long as the Net exists.
    mltest::TempFolder folder_;
    W w_{"ios18"};
    // Type of every weight, constant and op result: fp32 or fp16 in these tests. Only input can
    // override it.
    std::string dtype_;
    std::mt19937& rng_;
    // Input values by name, fed to the single prediction made in run.
    std::map<std::string, platform::ml::FeatureValue> features_;
    // Declared shape of each named input, constant and result; shape() reads it to size later
    // statements.
    std::map<std::string, Shape> shapes_;
    int next_ = 0;
};

// ---- the reference side ----

Values map(Values x, const std::function<double(double)>& f) {
    // x is taken by value, so the caller's Values stay unchanged and the changed copy is returned.
    for (auto& v : x.data) v = f(v);
    return x;
}

Values zip(Values a, const Values& b, const std::function<double(double, double)>& f) {
    // Runs over a's length and reads b at the same flat index, so b needs at least as many
    // elements. Shapes are not compared, and the result keeps a's shape.
    for (std::size_t k = 0; k < a.data.size(); ++k) a.data[k] = f(a.data[k], b.data[k]);
    return a;
}

double sigmoidOf(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// x [..., in] by weight [out, in] plus bias.
Values linearOf(const Values& x, const Values& w, const Values& b) {
    // Every axis but the last counts as a row: x [1, 3, 6] with w [7, 6] gives 3 rows and y [1, 3,
    // 7]. Row r starts at r * in, and weight row o at o * in, as weight [out, in] is laid out.
    const std::int64_t in = x.shape.back();
    const std::int64_t out = w.shape[0];
    const std::int64_t rows = countOf(x.shape) / in;
    Values y{x.shape, {}};
    y.shape.back() = out;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            double s = b.data[o];
            for (std::int64_t i = 0; i < in; ++i) s += x.data[r * in + i] * w.data[o * in + i];
            y.data.push_back(s);
        }
    }
    return y;
}

Values layerNormOf(const Values& x, const Values& g, const Values& b) {
    const std::int64_t d = x.shape.back();
    Values y = x;
    // Each row of d values uses its own mean and a variance divided by d, not d - 1. The 1e-5 goes
    // inside the root, as the program's layer_norm is given.
    for (std::int64_t r = 0; r < countOf(x.shape) / d; ++r) {
        double mean = 0;
        for (std::int64_t i = 0; i < d; ++i) mean += x.data[r * d + i];
        mean /= static_cast<double>(d);
        double var = 0;
        for (std::int64_t i = 0; i < d; ++i) var += std::pow(x.data[r * d + i] - mean, 2);
        var /= static_cast<double>(d);
        for (std::int64_t i = 0; i < d; ++i)
            y.data[r * d + i] =
                g.data[i] * (x.data[r * d + i] - mean) / std::sqrt(var + 1e-5) + b.data[i];
    }
    return y;
}

Values logSoftmaxOf(const Values& x) {
    const std::int64_t d = x.shape.back();
    Values y = x;
    for (std::int64_t r = 0; r < countOf(x.shape) / d; ++r) {
        // Subtracting the row's peak keeps every exponent at or below 0, so the sum cannot
        // overflow. x - peak - log(sum) equals x - log(sum of exp(x)).
        double peak = -INFINITY;
        for (std::int64_t i = 0; i < d; ++i) peak = std::max(peak, x.data[r * d + i]);
        double sum = 0;
        for (std::int64_t i = 0; i < d; ++i) sum += std::exp(x.data[r * d + i] - peak);
        for (std::int64_t i = 0; i < d; ++i)
            y.data[r * d + i] = x.data[r * d + i] - peak - std::log(sum);
    }
    return y;
}

Values permuted(const Values& x, const Ints& perm) {
    Shape out;
    for (auto p : perm) out.push_back(x.shape[static_cast<std::size_t>(p)]);
    Values y{out, std::vector<double>(x.data.size())};
    // For each output index o, axis perm[k] of the source gets o[k]. With perm {2, 0, 1}, output
    // (t, 0, c) reads input (0, c, t).
    forEachIndex(out, [&](const Ints& o) {
        Ints src(o.size());
        for (std::size_t k = 0; k < perm.size(); ++k) src[static_cast<std::size_t>(perm[k])] = o[k];
        y.data[flat(out, o)] = x.data[flat(x.shape, src)];
    });
    return y;
}

// Per (n, c) over the rest, then gamma and beta per channel.
Values instanceNormOf(const Values& x, const Values& g, const Values& b) {
    const std::int64_t c = x.shape[1];
    // plane is the element count per (n, c) pair: for [1, 4, 20] it is 20. That gives 4 rows p,
    // and row p uses gamma and beta of channel p % c.
    const std::int64_t plane = countOf(x.shape) / (x.shape[0] * c);
    Values y = x;
    for (std::int64_t p = 0; p < x.shape[0] * c; ++p) {
        double mean = 0;
        for (std::int64_t i = 0; i < plane; ++i) mean += x.data[p * plane + i];
        mean /= static_cast<double>(plane);
        double var = 0;
        for (std::int64_t i = 0; i < plane; ++i) var += std::pow(x.data[p * plane + i] - mean, 2);
        var /= static_cast<double>(plane);
        for (std::int64_t i = 0; i < plane; ++i)
            y.data[p * plane + i] =
                g.data[p % c] * (x.data[p * plane + i] - mean) / std::sqrt(var + 1e-5) +
                b.data[p % c];
    }
    return y;
}

Values batchNormOf(const Values& x, const Values& mean, const Values& var, const Values& g,
                   const Values& b) {
    const std::int64_t c = x.shape[1];
    const std::int64_t plane = countOf(x.shape) / (x.shape[0] * c);
    Values y = x;
    for (std::size_t k = 0; k < x.data.size(); ++k) {
        // Mean and variance are the given fixed statistics, not computed from x. For [1, 4, 6,
        // 10], plane is 60, so k = 130 falls in channel (130 / 60) % 4 = 2.
        const auto ch = static_cast<std::size_t>((static_cast<std::int64_t>(k) / plane) % c);
        y.data[k] =
            g.data[ch] * (x.data[k] - mean.data[ch]) / std::sqrt(var.data[ch] + 1e-5) + b.data[ch];
    }
    return y;
}

// One LSTM direction over x [S, B, I] (gates i, f, o, z); the hidden states [S, B, H].
Values lstmOf(const Values& x, const Values& wih, const Values& whh, const Values& bias,
              bool backward, std::vector<double>& h, std::vector<double>& c) {
    // The 4H rows of wih [4H, I], whh [4H, H] and bias are read in gate blocks of H: input,
    // forget, output, then the tanh candidate. H comes from whh's second axis.
    const std::int64_t steps = x.shape[0];
    const std::int64_t batch = x.shape[1];
    const std::int64_t in = x.shape[2];
    const std::int64_t hidden = whh.shape[1];
    Values out{{steps, batch, hidden},
               std::vector<double>(static_cast<std::size_t>(steps * batch * hidden))};
    // h and c are indexed by batch and updated in place, so on return they hold the final state; a
    // caller running a second direction must reset them first.
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t k = 0; k < steps; ++k) {
            // Backward walks t from steps - 1 down to 0 but still writes each output at its own t,
            // so forward and backward outputs line up by step.
            const std::int64_t t = backward ? steps - 1 - k : k;
            std::vector<double> g(static_cast<std::size_t>(4 * hidden));
            // All 4H gate sums use h from the previous step, so g is complete before the loop
            // below changes h.
            for (std::int64_t j = 0; j < 4 * hidden; ++j) {
                double s = bias.data[j];
                for (std::int64_t i = 0; i < in; ++i)
                    s += wih.data[j * in + i] * x.data[(t * batch + b) * in + i];
                for (std::int64_t i = 0; i < hidden; ++i)
                    s += whh.data[j * hidden + i] * h[b * hidden + i];
                g[j] = s;
            }
            for (std::int64_t u = 0; u < hidden; ++u) {
                double& cell = c[b * hidden + u];
                // c' = sigmoid(f) * c + sigmoid(i) * tanh(z), then h' = sigmoid(o) * tanh(c'),
                // using offsets H, 0, 2H and 3H into g.
                cell = sigmoidOf(g[hidden + u]) * cell +
                       sigmoidOf(g[u]) * std::tanh(g[3 * hidden + u]);
                h[b * hidden + u] = sigmoidOf(g[2 * hidden + u]) * std::tanh(cell);
                out.data[(t * batch + b) * hidden + u] = h[b * hidden + u];
            }
        }
    }
    return out;
}

// Allowed error passed to expectClose: 1e-2 when values are fp16, 1e-4 otherwise.
double toleranceFor(const std::string& dtype) { return dtype == "fp16" ? 1e-2 : 1e-4; }

// Each test builds and checks its network once per type, with a fresh Net and the same seed.
const std::vector<std::string> kTypes = {"fp32", "fp16"};

// ---- the transducer's prediction network and joint ----

TEST(ArchitectureTest, TransducerPredictionNetworkAndJoint) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        // Seeding inside the loop gives fp32 and fp16 the same draws, so both types test one
        // network.
        std::mt19937 rng(29);
        Net n(dtype, rng);
        const std::int64_t vocabulary = 6;
        const std::int64_t embed = 4;
        const std::int64_t hidden = 5;
        const std::int64_t joint = 7;
        // One token, index 3, shape {1}, declared int32; it selects row 3 of the table, which the
        // reference copies from offset 3 * embed.
        const Values token{{1}, {3}};
        // Initial states and encoder frames pass through held, so in fp16 the program's inputs and
        // the reference start equal.
        Values hIn = map(randomValues(rng, {1, hidden}), [&](double v) { return n.held(v * 0.5); });
        Values cIn = map(randomValues(rng, {1, hidden}), [&](double v) { return n.held(v * 0.5); });
        Values enc = map(randomValues(rng, {1, 3, 6}), [&](double v) { return n.held(v); });
        n.input("token", token, "int32");
        n.input("h", hIn);
        n.input("c", cIn);
        n.input("enc", enc);
        Values table, wih, whh, bias, wp, bp, we, be, wo, bo;
        const std::string t = n.weight({vocabulary, embed}, 1.0, table);
        // Gathering along axis 0 of the [6, 4] table with a one-element index gives [1, 4]. Adding
        // a leading axis makes it one step of [steps, batch, input].
        const std::string e =
            n.op("gather", {1, embed}, {{"x", t}, {"indices", "token"}, {"axis", W::int32(0)}});
        const std::string e3 =
            n.op("expand_dims", {1, 1, embed}, {{"x", e}, {"axes", W::ints({0})}});
        const std::string wi = n.weight({4 * hidden, embed}, 0.5, wih);
        const std::string wh = n.weight({4 * hidden, hidden}, 0.5, whh);
        const std::string b = n.weight({4 * hidden}, 0.5, bias);
        // The results are the sequence [1, 1, H] and the final h and c [1, H]. The run returns all
        // three, and the last two are compared with h and c after lstmOf.
        const auto lstm =
            n.ops("lstm", {{1, 1, hidden}, {1, hidden}, {1, hidden}},
                  "x = " + e3 + ", initial_h = h, initial_c = c, weight_ih = " + wi +
                      ", weight_hh = " + wh + ", bias = " + b +
                      ", direction = string(\"forward\"), output_sequence = bool(true)");
        const std::string g =
            n.op("squeeze", {1, hidden}, {{"x", lstm[0]}, {"axes", W::ints({0})}});
        const std::string gp = n.linear(g, joint, wp, bp);
        // enc goes through its own linear to [1, 3, 7]. Expanding it to [1, 3, 1, 7] and reshaping
        // the prediction to [1, 1, 1, 7] lets add broadcast one prediction over 3 frames.
        const std::string fe = n.linear("enc", joint, we, be);
        const std::string fe4 =
            n.op("expand_dims", {1, 3, 1, joint}, {{"x", fe}, {"axes", W::ints({2})}});
        const std::string gp4 = n.reshape(gp, {1, 1, 1, joint});
        const std::string s = n.op("add", {1, 3, 1, joint}, {{"x", fe4}, {"y", gp4}});
        Values wOut, bOut;
        // vocabulary + 1 = 7 output classes, and the log softmax runs over that last axis.
        const std::string o = n.linear(n.unary("relu", s), vocabulary + 1, wOut, bOut);
        const std::string lp = n.logSoftmax(o);
        const auto got = n.run({lp, lstm[1], lstm[2]});

        // Reference.
        Values x{{1, 1, embed}, {}};
        for (std::int64_t i = 0; i < embed; ++i) x.data.push_back(table.data[3 * embed + i]);
        std::vector<double> h = hIn.data;
        std::vector<double> c = cIn.data;
        const Values seq = lstmOf(x, wih, whh, bias, false, h, c);
        // seq has one step, so its data read as [1, H] is the prediction network's output.
        const Values gpr = linearOf({{1, hidden}, seq.data}, wp, bp);
        const Values fer = linearOf(enc, we, be);
        Values sum{{1, 3, 1, joint}, {}};
        // The broadcast by hand: frame tt, unit j is fer at tt * joint + j plus gpr at j, in [1,
        // 3, 1, 7] order.
        for (std::int64_t tt = 0; tt < 3; ++tt)
            for (std::int64_t j = 0; j < joint; ++j)
                sum.data.push_back(fer.data[tt * joint + j] + gpr.data[j]);
        const Values want =
            logSoftmaxOf(linearOf(map(sum, [](double v) { return std::max(v, 0.0); }), wOut, bOut));
        expectClose(got[0], want, toleranceFor(dtype));
        expectClose(got[1], {{1, hidden}, h}, toleranceFor(dtype));
        expectClose(got[2], {{1, hidden}, c}, toleranceFor(dtype));
    }
}

// ---- a SincNet-style segmentation model ----

TEST(ArchitectureTest, ConvolutionalFrontEndIntoBidirectionalLstm) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        std::mt19937 rng(31);
        Net n(dtype, rng);
        const Values wave =
            map(randomValues(rng, {1, 1, 128}), [&](double v) { return n.held(v); });
        n.input("wave", wave);
        // conv k9 s2 -> |.| -> max pool 3 -> instance norm -> leaky relu
        Values w1, b1, w2, b2, g1, be1, g2, be2;
        const std::string k1 = n.weight({4, 1, 9}, 0.3, w1);
        const std::string c1b = n.weight({4}, 0.1, b1);
        // A valid conv with kernel 9 and stride 2 over 128 samples: (128 - 9) / 2 + 1 = 60
        // positions, rounding down, hence [1, 4, 60].
        const std::string c1 = n.op("conv", {1, 4, 60},
                                    {{"x", "wave"},
                                     {"weight", k1},
                                     {"bias", c1b},
                                     {"strides", W::ints({2})},
                                     {"pad_type", W::str("valid")}});
        // abs comes from two relus. Max pool 3 with stride 3 turns 60 into 20.
        const std::string p1 = n.op("max_pool", {1, 4, 20},
                                    {{"x", n.abs(c1)},
                                     {"kernel_sizes", W::ints({3})},
                                     {"strides", W::ints({3})},
                                     {"pad_type", W::str("valid")}});
        // g1 is assigned in the call, so the reference's instance norm uses the same near-1
        // gammas.
        const std::string gn1 = n.constant(g1 = n.ones(4, 0.2));
        const std::string bn1 = n.weight({4}, 0.1, be1);
        const std::string i1 =
            n.op("instance_norm", {1, 4, 20}, {{"x", p1}, {"gamma", gn1}, {"beta", bn1}});
        const std::string a1 = n.leakyRelu(i1, 0.01);
        // conv k5 -> max pool 2 -> instance norm -> leaky relu
        const std::string k2 = n.weight({4, 4, 5}, 0.2, w2);
        const std::string c2b = n.weight({4}, 0.1, b2);
        // A valid kernel 5 over 20 gives 16, and pool 2 halves it to 8.
        const std::string c2 =
            n.op("conv", {1, 4, 16},
                 {{"x", a1}, {"weight", k2}, {"bias", c2b}, {"pad_type", W::str("valid")}});
        const std::string p2 = n.op("max_pool", {1, 4, 8},
                                    {{"x", c2},
                                     {"kernel_sizes", W::ints({2})},
                                     {"strides", W::ints({2})},
                                     {"pad_type", W::str("valid")}});
        const std::string gn2 = n.constant(g2 = n.ones(4, 0.2));
        const std::string bn2 = n.weight({4}, 0.1, be2);
        const std::string i2 =
            n.op("instance_norm", {1, 4, 8}, {{"x", p2}, {"gamma", gn2}, {"beta", bn2}});
        const std::string a2 = n.leakyRelu(i2, 0.01);
        // [1, C, T] -> [T, 1, C] -> BiLSTM -> linear -> log softmax
        const std::string seqIn = n.transpose(a2, {2, 0, 1});
        const std::int64_t hidden = 3;
        Values wf, hf, bf, wb, hb, bb;
        const std::string wfn = n.weight({4 * hidden, 4}, 0.5, wf);
        const std::string hfn = n.weight({4 * hidden, hidden}, 0.5, hf);
        const std::string bfn = n.weight({4 * hidden}, 0.5, bf);
        const std::string wbn = n.weight({4 * hidden, 4}, 0.5, wb);
        const std::string hbn = n.weight({4 * hidden, hidden}, 0.5, hb);
        const std::string bbn = n.weight({4 * hidden}, 0.5, bb);
        // No initial h or c is given; the reference starts both directions from zeros. Each step
        // of [8, 1, 6] holds the forward hidden values, then the backward ones.
        const auto lstm = n.ops(
            "lstm", {{8, 1, 2 * hidden}, {1, 2 * hidden}, {1, 2 * hidden}},
            "x = " + seqIn + ", weight_ih = " + wfn + ", weight_hh = " + hfn + ", bias = " + bfn +
                ", weight_ih_back = " + wbn + ", weight_hh_back = " + hbn + ", bias_back = " + bbn +
                ", direction = string(\"bidirectional\"), output_sequence = bool(true)");
        Values wo, bo;
        const std::string out = n.logSoftmax(n.linear(lstm[0], 3, wo, bo));
        const auto got = n.run({out});

        auto leaky = [](double v) { return v >= 0 ? v : 0.01 * v; };
        // The reference repeats each stage on the returned Values with the same strides, padding
        // and one group; abs and leaky ReLU are plain maps.
        Values r = referenceConv(wave, w1, b1.data, 1, {{2}, {1}, "valid", {}});
        r = map(r, [](double v) { return std::abs(v); });
        r = referencePool("max_pool", r, {{3}, {{3}, {1}, "valid", {}}});
        r = map(instanceNormOf(r, g1, be1), leaky);
        r = referenceConv(r, w2, b2.data, 1, {{1}, {1}, "valid", {}});
        r = referencePool("max_pool", r, {{2}, {{2}, {1}, "valid", {}}});
        r = map(instanceNormOf(r, g2, be2), leaky);
        const Values seq = permuted(r, {2, 0, 1});
        std::vector<double> h(hidden, 0.0), c(hidden, 0.0);
        const Values fwd = lstmOf(seq, wf, hf, bf, false, h, c);
        // Reset because lstmOf left the forward pass's final state in h and c.
        std::fill(h.begin(), h.end(), 0.0);
        std::fill(c.begin(), c.end(), 0.0);
        const Values bwd = lstmOf(seq, wb, hb, bb, true, h, c);
        Values both{{8, 1, 2 * hidden}, {}};
        // Batch is 1, so fwd and bwd are indexed by t * hidden + u; both places each step's
        // forward values before its backward ones.
        for (std::int64_t t = 0; t < 8; ++t) {
            for (std::int64_t u = 0; u < hidden; ++u) both.data.push_back(fwd.data[t * hidden + u]);
            for (std::int64_t u = 0; u < hidden; ++u) both.data.push_back(bwd.data[t * hidden + u]);
        }
        expectClose(got[0], logSoftmaxOf(linearOf(both, wo, bo)), toleranceFor(dtype));
    }
}

// ---- a ResNet block with statistics pooling ----

TEST(ArchitectureTest, ResidualBlockWithStatisticsPooling) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        std::mt19937 rng(37);
        Net n(dtype, rng);
        const std::int64_t f = 6;
        const std::int64_t t = 10;
        const std::int64_t ch = 4;
        // One input channel, f = 6 frequency rows, t = 10 time steps.
        const Values feats =
            map(randomValues(rng, {1, 1, f, t}), [&](double v) { return n.held(v); });
        n.input("x", feats);
        struct Bn {
            Values mean, var, gamma, beta;
        };
        // Mean and beta are random constants, while variance and gamma come from ones. The Bn
        // struct keeps all four for refBn.
        auto batchNorm = [&](const std::string& x, Bn& bn) {
            const std::string m = n.weight({ch}, 0.2, bn.mean);
            const std::string v = n.constant(bn.var = n.ones(ch, 0.5));
            const std::string g = n.constant(bn.gamma = n.ones(ch, 0.2));
            const std::string b = n.weight({ch}, 0.1, bn.beta);
            return n.op("batch_norm", n.shape(x),
                        {{"x", x}, {"mean", m}, {"variance", v}, {"gamma", g}, {"beta", b}});
        };
        // Weights scale by 1/sqrt(fan-in): {4, 1, 3, 3} has fan-in 36 / 4 = 9 and scale 1/3, {4,
        // 4, 3, 3} has 36 and 1/6. Pad 1 for 3x3 and 0 for 1x1 keep [1, ch, f, t]. No bias is
        // used.
        auto conv = [&](const std::string& x, Shape weight, std::int64_t pad, Values& w) {
            const std::string k = n.weight(
                weight, 1.0 / std::sqrt(static_cast<double>(countOf(weight) / weight[0])), w);
            return n.op("conv", {1, ch, f, t},
                        {{"x", x},
                         {"weight", k},
                         {"pad_type", W::str("custom")},
                         {"pad", W::ints({pad, pad, pad, pad})}});
        };
        Values w1, w2, ws;
        Bn bn1, bn2, bns;
        // Main path: conv, batch norm, relu, conv, batch norm. The 1x1 shortcut lifts the single
        // input channel to ch so the two paths can be added before the last relu.
        const std::string a = n.unary("relu", batchNorm(conv("x", {ch, 1, 3, 3}, 1, w1), bn1));
        const std::string b = batchNorm(conv(a, {ch, ch, 3, 3}, 1, w2), bn2);
        const std::string s = batchNorm(conv("x", {ch, 1, 1, 1}, 0, ws), bns);
        const std::string r = n.unary("relu", n.binary("add", b, s));
        // Mean and standard deviation over time, as products with a column of 1/T.
        const std::string flatR = n.reshape(r, {1, ch * f, t});
        const std::string avg =
            n.constant({{t, 1}, std::vector<double>(static_cast<std::size_t>(t), n.held(1.0 / t))});
        const std::string mean = n.op("matmul", {1, ch * f, 1}, {{"x", flatR}, {"y", avg}});
        const std::string sq =
            n.op("matmul", {1, ch * f, 1}, {{"x", n.binary("mul", flatR, flatR)}, {"y", avg}});
        // var = E[x^2] - mean^2. Its root is exp(0.5 * log(var)); log gets epsilon 1e-3, which the
        // reference adds under its square root.
        const std::string var = n.binary("sub", sq, n.binary("mul", mean, mean));
        const std::string sd = n.unary(
            "exp",
            n.scaled(n.op("log", n.shape(var), {{"x", var}, {"epsilon", W::fp32(1e-3)}}), 0.5));
        // Means take positions 0..23 along axis 1 and standard deviations 24..47, the order the
        // reference writes into pooled.
        const std::string stats = n.op("concat", {1, 2 * ch * f, 1},
                                       {{"values", W::tuple({mean, sd})}, {"axis", W::int32(1)}});
        Values we, be;
        const std::string emb = n.linear(n.reshape(stats, {1, 2 * ch * f}), 8, we, be);
        const auto got = n.run({emb});

        auto refConv = [&](const Values& x, const Values& w, std::int64_t pad) {
            // Stride 1, pad on all four sides and no bias, as in conv.
            return referenceConv(x, w, {}, 1, {{1, 1}, {1, 1}, "custom", {pad, pad, pad, pad}});
        };
        auto refBn = [&](const Values& x, const Bn& bn) {
            return batchNormOf(x, bn.mean, bn.var, bn.gamma, bn.beta);
        };
        auto relu = [](double v) { return std::max(v, 0.0); };
        const Values ra = map(refBn(refConv(feats, w1, 1), bn1), relu);
        const Values rb = refBn(refConv(ra, w2, 1), bn2);
        const Values rs = refBn(refConv(feats, ws, 0), bns);
        const Values rr = map(zip(rb, rs, std::plus<double>()), relu);
        Values pooled{{1, 2 * ch * f}, std::vector<double>(static_cast<std::size_t>(2 * ch * f))};
        for (std::int64_t row = 0; row < ch * f; ++row) {
            double m = 0, m2 = 0;
            for (std::int64_t k = 0; k < t; ++k) {
                // Dividing each term by t gives the mean and mean square in one pass over the row.
                m += rr.data[row * t + k] / t;
                m2 += rr.data[row * t + k] * rr.data[row * t + k] / t;
            }
            pooled.data[row] = m;
            pooled.data[ch * f + row] = std::sqrt(m2 - m * m + 1e-3);
        }
        expectClose(got[0], linearOf(pooled, we, be), toleranceFor(dtype));
    }
}

// ---- a FastConformer block ----

TEST(ArchitectureTest, FastConformerBlock) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        std::mt19937 rng(41);
        Net n(dtype, rng);
        const std::int64_t frames = 16, mels = 8, ch = 4, d = 8, heads = 2, dk = 4, ff = 16,
                           kernel = 5;
        // Two stride-2 convs quarter the frames: t = 16 / 4 = 4.
        const std::int64_t t = frames / 4;
        const Values feats =
            map(randomValues(rng, {1, frames, mels}), [&](double v) { return n.held(v); });
        n.input("x", feats);
        // Subsampling: conv 3x3 stride 2, relu, depthwise conv 3x3 stride 2, pointwise, relu.
        Values sw1, sb1, sw2, sb2, sw3, sb3, sl, slb;
        // With one cell of padding per side: (16 + 2 - 3) / 2 + 1 = 8 frames and (8 + 2 - 3) / 2 +
        // 1 = 4 bins after the first conv, then 4 and 2 after the second.
        const Window s2{{2, 2}, {1, 1}, "custom", {1, 1, 1, 1}};
        auto conv = [&](const std::string& x, const Shape& weight, std::int64_t groups,
                        const Window& win, const Shape& out, Values& w, Values& b) {
            // Fan-in is the element count per output channel: 9 for depthwise {4, 1, 3, 3}, 8 for
            // pointwise {16, 8, 1}. The pad argument is added only for custom padding.
            const double fan = static_cast<double>(countOf(weight) / weight[0]);
            const std::string k = n.weight(weight, 1.0 / std::sqrt(fan), w);
            const std::string bn = n.weight({weight[0]}, 0.1, b);
            W::Args args{{"x", x},
                         {"weight", k},
                         {"bias", bn},
                         {"groups", W::int32(groups)},
                         {"strides", W::ints(win.strides)},
                         {"pad_type", W::str(win.padType)}};
            if (win.padType == "custom") args.push_back({"pad", W::ints(win.pad)});
            return n.op("conv", out, args);
        };
        const std::string x4 =
            n.op("expand_dims", {1, 1, frames, mels}, {{"x", "x"}, {"axes", W::ints({1})}});
        const std::string c1 =
            n.unary("relu", conv(x4, {ch, 1, 3, 3}, 1, s2, {1, ch, 8, 4}, sw1, sb1));
        // groups = ch, with one input channel per filter, makes this conv depthwise.
        const std::string c2 = conv(c1, {ch, 1, 3, 3}, ch, s2, {1, ch, 4, 2}, sw2, sb2);
        const std::string c3 = n.unary(
            "relu",
            conv(c2, {ch, ch, 1, 1}, 1, {{1, 1}, {1, 1}, "valid", {}}, {1, ch, 4, 2}, sw3, sb3));
        // [1, ch, time, freq] becomes [1, time, ch, freq] and then [1, 4, 8], so each frame's
        // features are channel-major; the reference permutes and reshapes the same way.
        const std::string x0 =
            n.linear(n.reshape(n.transpose(c3, {0, 2, 1, 3}), {1, t, ch * 2}), d, sl, slb);

        struct Ff {
            Values g, b, w1, b1, w2, b2;
        };
        // Half-step residual: x + 0.5 * linear(silu(linear(layerNorm(x)))).
        auto feedForward = [&](const std::string& x, Ff& p) {
            const std::string y = n.layerNorm(x, p.g, p.b);
            const std::string h = n.silu(n.linear(y, ff, p.w1, p.b1));
            return n.binary("add", x, n.scaled(n.linear(h, d, p.w2, p.b2), 0.5));
        };
        Ff ff1, ff2;
        const std::string x1 = feedForward(x0, ff1);

        // Relative-position self-attention: content scores through the attention operation, the
        // position scores shifted by pad and reshape and added as its float mask.
        Values ag, ab, wq, bq, wk, bk, wv, bv, wpos, bpos, wo, bo, u, v, pos;
        const std::string y = n.layerNorm(x1, ag, ab);
        // [1, len, d] becomes [1, heads, len, dk], head-major, as refHeads rebuilds it.
        auto heads4 = [&](const std::string& z, std::int64_t len) {
            return n.transpose(n.reshape(z, {1, len, heads, dk}), {0, 2, 1, 3});
        };
        const std::string q = heads4(n.linear(y, d, wq, bq), t);
        const std::string k = heads4(n.linear(y, d, wk, bk), t);
        const std::string vv = heads4(n.linear(y, d, wv, bv), t);
        // One embedding per relative distance, 2t - 1 = 7 in all; index m stands for i - j = t - 1
        // - m.
        const std::string pe = n.weight({1, 2 * t - 1, d}, 1.0, pos);
        const std::string p = heads4(n.linear(pe, d, wpos, bpos), 2 * t - 1);
        const std::string un = n.weight({1, heads, 1, dk}, 0.3, u);
        const std::string vn = n.weight({1, heads, 1, dk}, 0.3, v);
        // q + u scores content against keys and q + v scores position against p; u and v are
        // per-head biases broadcast over the frames.
        const std::string qu = n.op("add", {1, heads, t, dk}, {{"x", q}, {"y", un}});
        const std::string qv = n.op("add", {1, heads, t, dk}, {{"x", q}, {"y", vn}});
        // bd [1, heads, t, 2t - 1] scores each query against all 7 relative positions.
        const std::string bd = n.op("matmul", {1, heads, t, 2 * t - 1},
                                    {{"x", qv}, {"y", p}, {"transpose_y", W::boolean(true)}});
        // Shift: one zero before each row, reshape to [2t, t], drop the first row, reshape to [t,
        // 2t - 1], keep t columns. Entry (i, j) is then bd(i, t - 1 - i + j). With t = 4, (0, 0)
        // reads column 3 and (3, 0) column 0, the reference's indices.
        const std::string padded =
            n.op("pad", {1, heads, t, 2 * t},
                 {{"x", bd}, {"pad", W::ints({1, 0})}, {"mode", W::str("constant")}});
        const std::string folded = n.reshape(padded, {1, heads, 2 * t, t});
        const std::string dropped = n.op("slice_by_index", {1, heads, 2 * t - 1, t},
                                         {{"x", folded},
                                          {"begin", W::ints({0, 0, 1, 0})},
                                          {"end", W::ints({1, heads, 2 * t, t})}});
        const std::string shifted = n.op("slice_by_index", {1, heads, t, t},
                                         {{"x", n.reshape(dropped, {1, heads, t, 2 * t - 1})},
                                          {"begin", W::ints({0, 0, 0, 0})},
                                          {"end", W::ints({1, heads, t, t})}});
        // The reference divides content and position scores together by sqrt(dk), so the position
        // part is scaled here before it is added as the float mask.
        const std::string mask = n.scaled(shifted, 1.0 / std::sqrt(static_cast<double>(dk)));
        const std::string ctx =
            n.op("scaled_dot_product_attention", {1, heads, t, dk},
                 {{"query", qu}, {"key", k}, {"value", vv}, {"attn_mask", mask}});
        const std::string merged = n.reshape(n.transpose(ctx, {0, 2, 1, 3}), {1, t, d});
        // Heads merge back to [1, t, d], then the output projection is added as a full residual.
        const std::string x2 = n.binary("add", x1, n.linear(merged, d, wo, bo));

        // Convolution module: pointwise, GLU, depthwise, batch norm, SiLU, pointwise.
        Values cg, cb, pw1, pb1, dw, db, pw2, pb2, bm, bvar, bg, bb;
        // The convolution module runs channels first, [1, d, t].
        const std::string cy = n.transpose(n.layerNorm(x2, cg, cb), {0, 2, 1});
        const std::string pc =
            conv(cy, {2 * d, d, 1}, 1, {{1}, {1}, "valid", {}}, {1, 2 * d, t}, pw1, pb1);
        // GLU: channels 0..d-1 times sigmoid of channels d..2d-1, as the reference pairs rpc at c
        // * t and (d + c) * t.
        const std::string ga =
            n.op("slice_by_index", {1, d, t},
                 {{"x", pc}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, d, t})}});
        const std::string gb =
            n.op("slice_by_index", {1, d, t},
                 {{"x", pc}, {"begin", W::ints({0, d, 0})}, {"end", W::ints({1, 2 * d, t})}});
        const std::string glu = n.binary("mul", ga, n.unary("sigmoid", gb));
        // Depthwise, kernel 5, same padding, so t = 4 is kept.
        const std::string dc =
            conv(glu, {d, 1, kernel}, d, {{1}, {1}, "same", {}}, {1, d, t}, dw, db);
        const std::string bmn = n.weight({d}, 0.2, bm);
        // bvar and bg are assigned in the calls, so batchNormOf in the reference sees the same
        // constants.
        const std::string bvn = n.constant(bvar = n.ones(d, 0.5));
        const std::string bgn = n.constant(bg = n.ones(d, 0.2));
        const std::string bbn = n.weight({d}, 0.1, bb);
        const std::string normed =
            n.op("batch_norm", {1, d, t},
                 {{"x", dc}, {"mean", bmn}, {"variance", bvn}, {"gamma", bgn}, {"beta", bbn}});
        const std::string pc2 =
            conv(n.silu(normed), {d, d, 1}, 1, {{1}, {1}, "valid", {}}, {1, d, t}, pw2, pb2);
        const std::string x3 = n.binary("add", x2, n.transpose(pc2, {0, 2, 1}));
        const std::string x4b = feedForward(x3, ff2);
        Values og, ob;
        const std::string out = n.layerNorm(x4b, og, ob);
        const auto got = n.run({out});

        // Reference.
        auto relu = [](double z) { return std::max(z, 0.0); };
        auto silu = [](double z) { return z * sigmoidOf(z); };
        Values r = feats;
        // Same data read as [1, 1, frames, mels], the shape expand_dims gave the program.
        r.shape = {1, 1, frames, mels};
        r = map(referenceConv(r, sw1, sb1.data, 1, s2), relu);
        r = referenceConv(r, sw2, sb2.data, ch, s2);
        r = map(referenceConv(r, sw3, sb3.data, 1, {{1, 1}, {1, 1}, "valid", {}}), relu);
        r = permuted(r, {0, 2, 1, 3});
        // The permuted [1, 4, 4, 2] data read as [1, t, 8], matching the program's reshape.
        r.shape = {1, t, ch * 2};
        const Values rx0 = linearOf(r, sl, slb);
        auto refFf = [&](const Values& x, const Ff& pp) {
            const Values h = map(linearOf(layerNormOf(x, pp.g, pp.b), pp.w1, pp.b1), silu);
            return zip(x, linearOf(h, pp.w2, pp.b2),
                       [](double a, double b) { return a + 0.5 * b; });
        };
        const Values rx1 = refFf(rx0, ff1);
        const Values ry = layerNormOf(rx1, ag, ab);
        auto refHeads = [&](const Values& z, std::int64_t len) {
            Values h = z;
            h.shape = {1, len, heads, dk};
            return permuted(h, {0, 2, 1, 3});
        };
        const Values rq = refHeads(linearOf(ry, wq, bq), t);
        const Values rk = refHeads(linearOf(ry, wk, bk), t);
        const Values rv = refHeads(linearOf(ry, wv, bv), t);
        const Values rp = refHeads(linearOf(pos, wpos, bpos), 2 * t - 1);
        Values rctx{{1, heads, t, dk}, {}};
        for (std::int64_t h = 0; h < heads; ++h) {
            for (std::int64_t i = 0; i < t; ++i) {
                std::vector<double> score(static_cast<std::size_t>(t));
                for (std::int64_t j = 0; j < t; ++j) {
                    // Content against key j; position against the relative distance i - j,
                    // whose embedding sits at t - 1 - (i - j).
                    double ac = 0, bdv = 0;
                    for (std::int64_t e = 0; e < dk; ++e) {
                        const double qe = rq.data[(h * t + i) * dk + e];
                        ac += (qe + u.data[h * dk + e]) * rk.data[(h * t + j) * dk + e];
                        bdv += (qe + v.data[h * dk + e]) *
                               rp.data[(h * (2 * t - 1) + t - 1 - i + j) * dk + e];
                    }
                    score[j] = (ac + bdv) / std::sqrt(static_cast<double>(dk));
                }
                // Softmax over all t keys, shifted by the peak; no mask hides any key in this
                // block.
                const double peak = *std::max_element(score.begin(), score.end());
                double sum = 0;
                for (auto& sc : score) sum += (sc = std::exp(sc - peak));
                for (std::int64_t e = 0; e < dk; ++e) {
                    double acc = 0;
                    for (std::int64_t j = 0; j < t; ++j)
                        acc += score[j] / sum * rv.data[(h * t + j) * dk + e];
                    rctx.data.push_back(acc);
                }
            }
        }
        Values rmerged = permuted(rctx, {0, 2, 1, 3});
        rmerged.shape = {1, t, d};
        const Values rx2 = zip(rx1, linearOf(rmerged, wo, bo), std::plus<double>());
        const Values rcy = permuted(layerNormOf(rx2, cg, cb), {0, 2, 1});
        const Values rpc = referenceConv(rcy, pw1, pb1.data, 1, {{1}, {1}, "valid", {}});
        Values rglu{{1, d, t}, {}};
        for (std::int64_t c = 0; c < d; ++c)
            for (std::int64_t i = 0; i < t; ++i)
                rglu.data.push_back(rpc.data[c * t + i] * sigmoidOf(rpc.data[(d + c) * t + i]));
        const Values rdc = referenceConv(rglu, dw, db.data, d, {{1}, {1}, "same", {}});
        const Values rpc2 = referenceConv(map(batchNormOf(rdc, bm, bvar, bg, bb), silu), pw2,
                                          pb2.data, 1, {{1}, {1}, "valid", {}});
        const Values rx3 = zip(rx2, permuted(rpc2, {0, 2, 1}), std::plus<double>());
        const Values want = layerNormOf(refFf(rx3, ff2), og, ob);
        expectClose(got[0], want, toleranceFor(dtype));
    }
}

// ---- a StyleTTS2-like upsampler ----

// AdaIN (instance norm scaled and shifted by a style), leaky ReLU and a transposed convolution
// doubling the length, then the same at half the channels with a convolution.
TEST(ArchitectureTest, StyleConditionedUpsampler) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        std::mt19937 rng(43);
        Net n(dtype, rng);
        const std::int64_t ch = 6, len = 10, styleSize = 5;
        // x [1, 6, 10] and a style of 5 values, both rounded through held.
        const Values x = map(randomValues(rng, {1, ch, len}), [&](double v) { return n.held(v); });
        const Values style =
            map(randomValues(rng, {1, styleSize}), [&](double v) { return n.held(v); });
        n.input("x", x);
        n.input("style", style);
        struct AdaIn {
            Values w, b;
        };
        // One linear of the style gives 2c values: the first c scale and the rest shift. The scale
        // is 1 + g, and both are reshaped to [1, c, 1] to broadcast over the l positions;
        // instance_norm itself gets no gamma or beta.
        auto adaIn = [&](const std::string& in, std::int64_t c, std::int64_t l, AdaIn& p) {
            const std::string h = n.linear("style", 2 * c, p.w, p.b);
            const std::string g =
                n.op("slice_by_index", {1, c},
                     {{"x", h}, {"begin", W::ints({0, 0})}, {"end", W::ints({1, c})}});
            const std::string b =
                n.op("slice_by_index", {1, c},
                     {{"x", h}, {"begin", W::ints({0, c})}, {"end", W::ints({1, 2 * c})}});
            const std::string normed = n.op("instance_norm", {1, c, l}, {{"x", in}});
            const std::string scale =
                n.op("add", {1, c, 1}, {{"x", n.reshape(g, {1, c, 1})}, {"y", W::fp32(1)}});
            return n.op("add", {1, c, l},
                        {{"x", n.op("mul", {1, c, l}, {{"x", normed}, {"y", scale}})},
                         {"y", n.reshape(b, {1, c, 1})}});
        };
        AdaIn a1, a2;
        Values up, upBias, post, postBias;
        const std::string h1 = n.leakyRelu(adaIn("x", ch, len, a1), 0.2);
        const std::string upW = n.weight({ch, ch / 2, 4}, 0.4, up);
        const std::string upB = n.weight({ch / 2}, 0.1, upBias);
        // Weight {ch, ch/2, 4} maps 6 channels to 3. The length is (10 - 1) * 2 - 1 - 1 + 4 = 20,
        // so stride 2 with pad 1 per side doubles it, and output_shape states that.
        const std::string u = n.op("conv_transpose", {1, ch / 2, 2 * len},
                                   {{"x", h1},
                                    {"weight", upW},
                                    {"bias", upB},
                                    {"strides", W::ints({2})},
                                    {"pad_type", W::str("custom")},
                                    {"pad", W::ints({1, 1})},
                                    {"output_shape", W::ints({1, ch / 2, 2 * len})}});
        const std::string h2 = n.leakyRelu(adaIn(u, ch / 2, 2 * len, a2), 0.2);
        const std::string postW = n.weight({ch / 2, ch / 2, 7}, 0.3, post);
        const std::string postB = n.weight({ch / 2}, 0.1, postBias);
        // Kernel 7 with same padding keeps 20 positions and 3 channels.
        const std::string out =
            n.op("conv", {1, ch / 2, 2 * len},
                 {{"x", h2}, {"weight", postW}, {"bias", postB}, {"pad_type", W::str("same")}});
        const auto got = n.run({out});

        auto leaky = [](double v) { return v >= 0 ? v : 0.2 * v; };
        // Normalizing, scaling by 1 + g and adding b is instance norm with gamma 1 + h[k] and beta
        // h[c + k], so the reference folds the style into those.
        auto refAdaIn = [&](const Values& in, const AdaIn& p) {
            const std::int64_t c = in.shape[1];
            const Values h = linearOf(style, p.w, p.b);
            Values gamma{{c}, {}}, beta{{c}, {}};
            for (std::int64_t k = 0; k < c; ++k) {
                gamma.data.push_back(1.0 + h.data[k]);
                beta.data.push_back(h.data[c + k]);
            }
            return instanceNormOf(in, gamma, beta);
        };
        Values r = map(refAdaIn(x, a1), leaky);
        r = referenceConvTranspose(r, up, upBias.data, 1, {{2}, {1}, "custom", {1, 1}});
        r = map(refAdaIn(r, a2), leaky);
        r = referenceConv(r, post, postBias.data, 1, {{1}, {1}, "same", {}});
        expectClose(got[0], r, toleranceFor(dtype));
    }
}

// ---- a transformer decoder step with a key/value cache in the model's state ----

// RMS norm, rotary embedding, grouped-query attention over a cache the program keeps in its
// state (the new key and value written at the step's position through write_state), and a
// gated SiLU feed-forward block; three steps against a reference keeping its own cache.
TEST(ArchitectureTest, DecoderStepsWithAKeyValueCacheInState) {
    for (const auto& dtype : kTypes) {
        SCOPED_TRACE(dtype);
        std::mt19937 rng(53);
        Net n(dtype, rng);
        // Four query heads share two key/value heads; the cache holds length = 6 positions of dk =
        // 4, and d = 16 = 4 * 4.
        const std::int64_t d = 16, qHeads = 4, kvHeads = 2, dk = 4, length = 6, ff = 24;
        // These zero values are only stored for run, which this test never calls; each prediction
        // supplies its own x and pos.
        n.input("x", {{1, 1, d}, std::vector<double>(static_cast<std::size_t>(d), 0.0)});
        n.input("pos", {{1}, {0}}, "int32");
        n.stateInput("kcache", {1, kvHeads, length, dk});
        n.stateInput("vcache", {1, kvHeads, length, dk});
        // Tables indexed by the position: rotary cos and sin, the causal mask, a one-hot row.
        Values cosT{{length, dk}, {}}, sinT{{length, dk}, {}}, maskT{{length, length}, {}},
            eye{{length, length}, {}};
        for (std::int64_t p = 0; p < length; ++p) {
            for (std::int64_t i = 0; i < dk; ++i) {
                // With dk = 4 the angle is p / 100^(0 or 0.5): lanes 0 and 2 divide p by 1, lanes
                // 1 and 3 by 10, so at p = 3 the angles are 3 and 0.3. Lane i and lane i + dk/2
                // share an angle.
                const double angle = static_cast<double>(p) /
                                     std::pow(100.0, static_cast<double>(2 * (i % (dk / 2))) / dk);
                cosT.data.push_back(n.held(std::cos(angle)));
                sinT.data.push_back(n.held(std::sin(angle)));
            }
            for (std::int64_t j = 0; j < length; ++j) {
                // Later positions get -3e4, which fp16 can hold (largest finite 65504), and their
                // softmax weight comes out near zero; eye marks the current position with 1.
                maskT.data.push_back(j <= p ? 0.0 : -3e4);
                eye.data.push_back(j == p ? 1.0 : 0.0);
            }
        }
        // Gathers row pos of a constant table and reshapes it for broadcasting.
        auto row = [&](const Values& table, const Shape& to) {
            const std::string r =
                n.op("gather", {1, table.shape[1]},
                     {{"x", n.constant(table)}, {"indices", "pos"}, {"axis", W::int32(0)}});
            return n.reshape(r, to);
        };
        const std::string cosR = row(cosT, {1, 1, 1, dk});
        const std::string sinR = row(sinT, {1, 1, 1, dk});
        const std::string maskR = row(maskT, {1, 1, 1, length});
        const std::string hot = row(eye, {1, 1, length, 1});
        // cold is 1 - hot: 1 on every cache row except the current one.
        const std::string cold =
            n.op("sub", {1, 1, length, 1}, {{"x", n.constant({{1}, {1}})}, {"y", hot}});

        Values g1, g2;
        // The mean of squares comes from a matmul with a column of 1/d; exp(-0.5 * log(mean))
        // gives 1 / sqrt(mean + epsilon), and refRms adds 1e-5 under its root to match.
        auto rmsNorm = [&](const std::string& x, Values& gamma) {
            const std::string sq = n.binary("mul", x, x);
            const std::string mean = n.op(
                "matmul", {1, 1, 1},
                {{"x", sq}, {"y", n.constant({{d, 1}, std::vector<double>(d, n.held(1.0 / d))})}});
            const std::string inv = n.unary(
                "exp",
                n.scaled(n.op("log", {1, 1, 1}, {{"x", mean}, {"epsilon", W::fp32(1e-5)}}), -0.5));
            const std::string g = n.constant(gamma = n.ones(d, 0.2));
            return n.op("mul", {1, 1, d},
                        {{"x", n.op("mul", {1, 1, d}, {{"x", x}, {"y", inv}})}, {"y", g}});
        };
        auto heads = [&](const std::string& v, std::int64_t h) {
            return n.transpose(n.reshape(v, {1, 1, h, dk}), {0, 2, 1, 3});
        };
        // Rotate-half: v * cos + concat(-hi, lo) * sin, so lane i < dk/2 pairs with -v[i + dk/2]
        // and lane i >= dk/2 with v[i - dk/2], as in refRotary.
        auto rotary = [&](const std::string& v, std::int64_t h) {
            const Shape s{1, h, 1, dk};
            const Shape halfS{1, h, 1, dk / 2};
            const std::string lo = n.op(
                "slice_by_index", halfS,
                {{"x", v}, {"begin", W::ints({0, 0, 0, 0})}, {"end", W::ints({1, h, 1, dk / 2})}});
            const std::string hi = n.op(
                "slice_by_index", halfS,
                {{"x", v}, {"begin", W::ints({0, 0, 0, dk / 2})}, {"end", W::ints({1, h, 1, dk})}});
            const std::string rotated =
                n.op("concat", s,
                     {{"values", W::tuple({n.scaled(hi, -1), lo})}, {"axis", W::int32(-1)}});
            return n.op("add", s,
                        {{"x", n.op("mul", s, {{"x", v}, {"y", cosR}})},
                         {"y", n.op("mul", s, {{"x", rotated}, {"y", sinR}})}});
        };
        Values wq, bq, wk, bk, wv, bv, wo, bo, wg, bg, wu, bu, wd, bd;
        const std::string y = rmsNorm("x", g1);
        const std::string q = rotary(heads(n.linear(y, qHeads * dk, wq, bq), qHeads), qHeads);
        const std::string k = rotary(heads(n.linear(y, kvHeads * dk, wk, bk), kvHeads), kvHeads);
        const std::string v = heads(n.linear(y, kvHeads * dk, wv, bv), kvHeads);
        // The cache with this step's key and value at the position, kept in the state.
        const Shape cacheShape{1, kvHeads, length, dk};
        // fresh [1, kvHeads, 1, dk] times hot [1, 1, length, 1] broadcasts to a cache holding this
        // step's values at row pos only. The old cache times cold keeps every other row. The sum
        // is written to the state and read back, so attention uses the updated cache.
        auto update = [&](const std::string& state, const std::string& fresh) {
            const std::string old = n.op("read_state", cacheShape, {{"input", state}});
            const std::string kept = n.op("mul", cacheShape, {{"x", old}, {"y", cold}});
            const std::string placed = n.op("mul", cacheShape, {{"x", fresh}, {"y", hot}});
            const std::string next = n.op("add", cacheShape, {{"x", kept}, {"y", placed}});
            n.raw("write_state(data = " + next + ", input = " + state + ")[name = string(\"store_" +
                  state + "\")];");
            return n.op("read_state", cacheShape, {{"input", state}});
        };
        // Each key/value head serves qHeads / kvHeads query heads.
        auto repeat = [&](const std::string& cache) {
            // Two copies along a new axis 2, then a reshape to [1, 4, length, dk]: query head h
            // gets kv head h / 2. Two copies equal qHeads / kvHeads at these sizes.
            const std::string e = n.op("expand_dims", {1, kvHeads, 1, length, dk},
                                       {{"x", cache}, {"axes", W::ints({2})}});
            const std::string two = n.op("concat", {1, kvHeads, 2, length, dk},
                                         {{"values", W::tuple({e, e})}, {"axis", W::int32(2)}});
            return n.reshape(two, {1, qHeads, length, dk});
        };
        const std::string keys = repeat(update("kcache", k));
        const std::string values = repeat(update("vcache", v));
        // The mask row for pos blocks cache rows after the current step, including rows not yet
        // written.
        std::string ctx =
            n.op("scaled_dot_product_attention", {1, qHeads, 1, dk},
                 {{"query", q}, {"key", keys}, {"value", values}, {"attn_mask", maskR}});
        ctx = n.reshape(n.transpose(ctx, {0, 2, 1, 3}), {1, 1, d});
        const std::string x1 = n.binary("add", "x", n.linear(ctx, d, wo, bo));
        const std::string z = rmsNorm(x1, g2);
        const std::string gated =
            n.binary("mul", n.silu(n.linear(z, ff, wg, bg)), n.linear(z, ff, wu, bu));
        const std::string out = n.binary("add", x1, n.linear(gated, d, wd, bd));
        // Loaded once with a single state, so the three predictions below share the caches.
        auto model = n.load({out});
        auto state = model->makeState();

        // Reference.
        std::vector<double> kc(static_cast<std::size_t>(kvHeads * length * dk), 0.0), vc = kc;
        auto refRms = [&](const Values& x, const Values& gamma) {
            double ms = 0;
            for (auto e : x.data) ms += e * e / d;
            Values r = x;
            for (std::int64_t i = 0; i < d; ++i)
                r.data[i] = x.data[i] / std::sqrt(ms + 1e-5) * gamma.data[i];
            return r;
        };
        auto refRotary = [&](std::vector<double> h, std::int64_t p) {
            std::vector<double> r(h.size());
            // h holds the heads back to back, dk values each; cos and sin come from the same held
            // tables the program gathers from.
            for (std::size_t head = 0; head < h.size() / dk; ++head) {
                for (std::int64_t i = 0; i < dk; ++i) {
                    const double other =
                        i < dk / 2 ? -h[head * dk + i + dk / 2] : h[head * dk + i - dk / 2];
                    r[head * dk + i] =
                        h[head * dk + i] * cosT.data[p * dk + i] + other * sinT.data[p * dk + i];
                }
            }
            return r;
        };
        // Step s writes position s and attends to positions 0..s.
        for (std::int64_t step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            // Drawn from the shared generator after every weight; the same x feeds the prediction
            // and the reference.
            const Values x = map(randomValues(rng, {1, 1, d}), [&](double e) { return n.held(e); });
            auto result =
                model->prediction(DictionaryFeatureProvider(
                                      {{"x", mltest::arrayOf(x.shape, x.data, arrayType(dtype))},
                                       {"pos", mltest::arrayOf({1}, {static_cast<double>(step)},
                                                               MultiArrayDataType::int32)}}),
                                  *state);
            const Values ry = refRms(x, g1);
            const auto rq = refRotary(linearOf(ry, wq, bq).data, step);
            const auto rk = refRotary(linearOf(ry, wk, bk).data, step);
            const auto rv = linearOf(ry, wv, bv).data;
            for (std::int64_t h = 0; h < kvHeads; ++h) {
                for (std::int64_t i = 0; i < dk; ++i) {
                    kc[(h * length + step) * dk + i] = rk[h * dk + i];
                    vc[(h * length + step) * dk + i] = rv[h * dk + i];
                }
            }
            Values ctxR{{1, 1, d}, {}};
            for (std::int64_t h = 0; h < qHeads; ++h) {
                // Query heads 0 and 1 use kv head 0, and heads 2 and 3 use kv head 1, matching
                // repeat.
                const std::int64_t kv = h / (qHeads / kvHeads);
                std::vector<double> w;
                double peak = -INFINITY;
                // Only j <= step enters the softmax; in the program the -3e4 mask stands in for
                // this cut.
                for (std::int64_t j = 0; j <= step; ++j) {
                    double dot = 0;
                    for (std::int64_t i = 0; i < dk; ++i)
                        dot += rq[h * dk + i] * kc[(kv * length + j) * dk + i];
                    w.push_back(dot / std::sqrt(static_cast<double>(dk)));
                    peak = std::max(peak, w.back());
                }
                double sum = 0;
                for (auto& e : w) sum += (e = std::exp(e - peak));
                for (std::int64_t i = 0; i < dk; ++i) {
                    double acc = 0;
                    for (std::int64_t j = 0; j <= step; ++j)
                        acc += w[j] / sum * vc[(kv * length + j) * dk + i];
                    ctxR.data.push_back(acc);
                }
            }
            const Values rx1 = zip(x, linearOf(ctxR, wo, bo), std::plus<double>());
            const Values rz = refRms(rx1, g2);
            const Values gate =
                map(linearOf(rz, wg, bg), [](double e) { return e * sigmoidOf(e); });
            const Values rOut = zip(
                rx1, linearOf(zip(gate, linearOf(rz, wu, bu), std::multiplies<double>()), wd, bd),
                std::plus<double>());
            expectClose(mltest::outputOf(*result, out), rOut, toleranceFor(dtype));
        }
        // The state holds the three keys written, the rest still zero.
        state->withMultiArray("kcache", [&](MultiArray& a) {
            // After three steps, rows 0..2 of each kv head must hold the reference keys and rows
            // 3..5 zero. The allowed error grows with |want| once it exceeds 1.
            for (std::int64_t h = 0; h < kvHeads; ++h)
                for (std::int64_t p = 0; p < length; ++p)
                    for (std::int64_t i = 0; i < dk; ++i) {
                        const double want = kc[(h * length + p) * dk + i];
                        EXPECT_NEAR(a[(h * length + p) * dk + i], want,
                                    toleranceFor(dtype) * std::max(1.0, std::abs(want)));
                    }
        });
    }
}

}  // namespace
