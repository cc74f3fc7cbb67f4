// The heavy layers at real sizes, each against the matrix products it makes alone: a
// FastConformer encoder (d 512, 8 heads, conv kernel 9, 8x subsampling, 17 layers; random fp16
// weights written once to a temporary folder) over 10 s and over 60 s of features, an LSTM of 640
// units over 1000 steps, and a decoder step attending over a 512-entry cache. The products are
// recorded while the model runs (every sgemm the interpreter calls, with its sizes and transposes)
// and replayed on their own buffers; both sides run with the same BLAS threads, after a warm-up,
// alternated, and the medians and their ratio are printed (goal: at most 1.5). The encoder's
// real-time factor and the process's peak resident memory beside its weights are printed too.
//
// Usage: bench_ml_heavy_layers [encoder layers (17)] [BLAS threads (2)] [rounds (5)]; BENCH_ONLY
// set to encoder, encoder10, encoder60, lstm or decoder runs that part alone.
#include <cblas.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "accel/BlasThreads.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace fs = std::filesystem;
using platform::ml::CompiledModel;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using W = platform::ml::testing::ModelWriter;

// ---- every sgemm the interpreter calls passes through here ----

namespace {

// One recorded product. Alpha and the storage order are not kept, because the replay always passes
// 1.0 and row-major order.
struct Gemm {
    CBLAS_TRANSPOSE ta;
    CBLAS_TRANSPOSE tb;
    blasint m, n, k, lda, ldb, ldc;
    float beta;
    const float* a;  // the operands' addresses, to reproduce which products share memory
    const float* b;
    const float* c;
};

// These are set and read without any locking. Calls are added only while compare holds recording
// true around one prediction.
bool recording = false;
std::vector<Gemm> recorded;

using SgemmFunction = void (*)(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, blasint, blasint,
                               blasint, float, const float*, blasint, const float*, blasint, float,
                               float*, blasint);

// RTLD_NEXT finds the next cblas_sgemm in lookup order after this executable, which is the BLAS
// library's. The function-local static does the lookup once.
SgemmFunction realSgemm() {
    static const auto real = reinterpret_cast<SgemmFunction>(dlsym(RTLD_NEXT, "cblas_sgemm"));
    return real;
}

}  // namespace

// This definition in the executable comes before the BLAS library's in symbol lookup. Calls that
// resolve cblas_sgemm dynamically, such as the interpreter's, therefore arrive here. Each call is
// forwarded unchanged, so the model's results do not depend on recording.
extern "C" void cblas_sgemm(const CBLAS_ORDER order, const CBLAS_TRANSPOSE ta,
                            const CBLAS_TRANSPOSE tb, const blasint m, const blasint n,
                            const blasint k, const float alpha, const float* a, const blasint lda,
                            const float* b, const blasint ldb, const float beta, float* c,
                            const blasint ldc) {
    // The call is stored before it is forwarded, keeping the operand addresses that Replay groups
    // its buffers by.
    if (recording) recorded.push_back({ta, tb, m, n, k, lda, ldb, ldc, beta, a, b, c});
    realSgemm()(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value and sorts the copy. For an even count it returns the upper of the two
// middle values; with 5 rounds it returns the element at index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The peak resident memory since the last restartPeak(), from the process's status.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Starts the peak over from what the process holds now, so that each row has its own.
void restartPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- writing the programs ----

class Program {
  public:
    // Each model gets a fixed seed, so rewriting it gives the same weights.
    explicit Program(std::uint32_t seed) : rng_(seed) {}

    W& writer() { return w_; }
    // Draws n values uniformly in [-scale, scale] and stores them as fp16 under a fresh name. It
    // also adds n to the parameter count. The counter is shared with op, so weight and value names
    // never collide.
    std::string weight(const Shape& shape, double scale) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        std::uniform_real_distribution<float> u(static_cast<float>(-scale),
                                                static_cast<float>(scale));
        std::vector<float> values(static_cast<std::size_t>(n));
        for (auto& v : values) v = u(rng_);
        const std::string name = "w" + std::to_string(next_++);
        w_.weight(name, "fp16", shape, values);
        params_ += n;
        return name;
    }
    // The output is declared as fp32 with the shape the caller gives; no shape is inferred. Each
    // caller must pass the shape the op actually produces.
    std::string op(const std::string& op, const Shape& out, W::Args args) {
        const std::string name = "v" + std::to_string(next_++);
        w_.op(name, W::type("fp32", out), op, args);
        return name;
    }
    // The weight scale is 1/sqrt(in); for in = 512 that is about ±0.044. The returned value has
    // the same shape with its last dimension replaced by out.
    std::string linear(const std::string& x, Shape shape, std::int64_t out) {
        const std::int64_t in = shape.back();
        const std::string w = weight({out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
        const std::string b = weight({out}, 0.1);
        shape.back() = out;
        return op("linear", shape, {{"x", x}, {"weight", w}, {"bias", b}});
    }
    // SiLU is built as x times sigmoid(x).
    std::string silu(const std::string& x, const Shape& s) {
        return op("mul", s, {{"x", x}, {"y", op("sigmoid", s, {{"x", x}})}});
    }
    // Normalizes over the last axis, with gamma and beta each one value per feature.
    std::string layerNorm(const std::string& x, const Shape& s) {
        const std::string g = weight({s.back()}, 1.0);
        const std::string b = weight({s.back()}, 0.1);
        return op("layer_norm", s, {{"x", x}, {"axes", W::ints({-1})}, {"gamma", g}, {"beta", b}});
    }
    std::int64_t params() const { return params_; }

  private:
    W w_{"ios17"};
    std::mt19937 rng_;
    int next_ = 0;
    std::int64_t params_ = 0;
};

// The defaults describe 10 s of features at 10 ms a frame. main sets frames to seconds × 100
// before each write.
struct EncoderSize {
    std::int64_t frames = 1000;  // 10 s at 10 ms
    std::int64_t mels = 80;
    std::int64_t channels = 256;
    std::int64_t d = 512;
    std::int64_t heads = 8;
    std::int64_t ff = 2048;
    std::int64_t kernel = 9;
    int layers = 17;
};

// The FastConformer encoder: three stride-2 convolution stages, then conformer layers of
// feed-forward halves, relative-position self-attention and the convolution module.
std::int64_t writeEncoder(const fs::path& folder, const EncoderSize& z) {
    Program p(1);
    W& w = p.writer();
    w.input("features", "fp32", {1, z.frames, z.mels});
    const std::int64_t c = z.channels;
    std::int64_t h = z.frames;
    std::int64_t f = z.mels;
    // This is the output length of a stride-2, kernel-3, pad-1 convolution, which is ceil(v/2).
    // Three stages take 1,000 frames to 500, 250 and 125, and 80 mels to 40, 20 and 10. For 60 s,
    // 6,000 frames end at 750.
    auto half = [](std::int64_t v) { return (v - 1) / 2 + 1; };
    // The weight is {out, in/groups, k, k}, scaled by 1/sqrt of the fan-in. Padding is the same on
    // all four sides.
    auto conv = [&](const std::string& x, std::int64_t in, std::int64_t out, std::int64_t k,
                    std::int64_t groups, std::int64_t stride, std::int64_t pad, const Shape& os) {
        const std::string weight = p.weight(
            {out, in / groups, k, k}, 1.0 / std::sqrt(static_cast<double>(in / groups * k * k)));
        const std::string bias = p.weight({out}, 0.1);
        return p.op("conv", os,
                    {{"x", x},
                     {"weight", weight},
                     {"bias", bias},
                     {"groups", W::int32(groups)},
                     {"strides", W::ints({stride, stride})},
                     {"pad_type", W::str("custom")},
                     {"pad", W::ints({pad, pad, pad, pad})}});
    };
    // A channel axis is added, so the features become a one-channel image of {1, 1, frames, mels}.
    std::string x = p.op("expand_dims", {1, 1, h, f}, {{"x", "features"}, {"axes", W::ints({1})}});
    h = half(h);
    f = half(f);
    x = p.op("relu", {1, c, h, f}, {{"x", conv(x, 1, c, 3, 1, 2, 1, {1, c, h, f})}});
    for (int stage = 0; stage < 2; ++stage) {
        h = half(h);
        f = half(f);
        // The later stages are a depthwise 3×3 stride-2 convolution (groups = c) followed by a 1×1
        // pointwise convolution and relu.
        x = conv(x, c, c, 3, c, 2, 1, {1, c, h, f});
        x = p.op("relu", {1, c, h, f}, {{"x", conv(x, c, c, 1, 1, 1, 0, {1, c, h, f})}});
    }
    const std::int64_t t = h;
    // Channels are moved beside frequency and then flattened per time step. With the defaults that
    // gives 256 × 10 = 2,560 inputs to the projection to d.
    x = p.op("transpose", {1, t, c, f}, {{"x", x}, {"perm", W::ints({0, 2, 1, 3})}});
    x = p.op("reshape", {1, t, c * f}, {{"x", x}, {"shape", W::ints({1, t, c * f})}});
    const Shape s{1, t, z.d};
    x = p.linear(x, {1, t, c * f}, z.d);
    const std::int64_t dk = z.d / z.heads;
    // This table has 2t − 1 rows, one for each offset between two of the t frames. For t = 125
    // that is 249 rows, and it is shared by every layer.
    const std::string positions = p.weight({1, 2 * t - 1, z.d}, 1.0);
    // Splits d into heads × dk (8 × 64) and moves the head axis ahead of time.
    auto heads = [&](const std::string& v, std::int64_t len) {
        const std::string r = p.op("reshape", {1, len, z.heads, dk},
                                   {{"x", v}, {"shape", W::ints({1, len, z.heads, dk})}});
        return p.op("transpose", {1, z.heads, len, dk},
                    {{"x", r}, {"perm", W::ints({0, 2, 1, 3})}});
    };
    // The feed-forward output is halved before the residual add.
    auto feedForward = [&](const std::string& in) {
        std::string y = p.layerNorm(in, s);
        y = p.silu(p.linear(y, s, z.ff), {1, t, z.ff});
        y = p.op("mul", s, {{"x", p.linear(y, {1, t, z.ff}, z.d)}, {"y", W::fp32(0.5)}});
        return p.op("add", s, {{"x", in}, {"y", y}});
    };
    const Shape hs{1, z.heads, t, dk};
    for (int layer = 0; layer < z.layers; ++layer) {
        x = feedForward(x);
        // Attention: content scores in the attention operation, shifted position scores as its
        // mask.
        const std::string y = p.layerNorm(x, s);
        const std::string q = heads(p.linear(y, s, z.d), t);
        const std::string k = heads(p.linear(y, s, z.d), t);
        const std::string v = heads(p.linear(y, s, z.d), t);
        const std::string pos = heads(p.linear(positions, {1, 2 * t - 1, z.d}, z.d), 2 * t - 1);
        // Two separate per-head biases are added to q. qu goes to the content scores in the
        // attention, and qv goes to the position scores.
        const std::string qu =
            p.op("add", hs, {{"x", q}, {"y", p.weight({1, z.heads, 1, dk}, 0.1)}});
        const std::string qv =
            p.op("add", hs, {{"x", q}, {"y", p.weight({1, z.heads, 1, dk}, 0.1)}});
        // Each query is scored against every relative position, giving {heads, t, 2t − 1}.
        std::string bd = p.op("matmul", {1, z.heads, t, 2 * t - 1},
                              {{"x", qv}, {"y", pos}, {"transpose_y", W::boolean(true)}});
        // The steps from here to the last slice shift each row by its index. The shapes run
        // 125×249, then a pad of one column to 125×250, a reshape to 250×125, dropping the first
        // row to 249×125, a reshape to 125×249, and finally the first 125 columns. The reshapes
        // hold because 125 × 250 = 250 × 125 and 249 × 125 = 125 × 249.
        bd = p.op("pad", {1, z.heads, t, 2 * t}, {{"x", bd}, {"pad", W::ints({1, 0})}});
        bd = p.op("reshape", {1, z.heads, 2 * t, t},
                  {{"x", bd}, {"shape", W::ints({1, z.heads, 2 * t, t})}});
        bd = p.op("slice_by_index", {1, z.heads, 2 * t - 1, t},
                  {{"x", bd},
                   {"begin", W::ints({0, 0, 1, 0})},
                   {"end", W::ints({1, z.heads, 2 * t, t})}});
        bd = p.op("reshape", {1, z.heads, t, 2 * t - 1},
                  {{"x", bd}, {"shape", W::ints({1, z.heads, t, 2 * t - 1})}});
        bd = p.op(
            "slice_by_index", {1, z.heads, t, t},
            {{"x", bd}, {"begin", W::ints({0, 0, 0, 0})}, {"end", W::ints({1, z.heads, t, t})}});
        // The attention scales only its own query-key scores. The position scores passed in as the
        // mask get the same 1/sqrt(dk), which is 1/8 for dk = 64.
        bd = p.op("mul", {1, z.heads, t, t},
                  {{"x", bd}, {"y", W::fp32(1.0 / std::sqrt(static_cast<double>(dk)))}});
        // The shifted position scores go in as the mask and are added to the content scores.
        std::string ctx = p.op("scaled_dot_product_attention", hs,
                               {{"query", qu}, {"key", k}, {"value", v}, {"attn_mask", bd}});
        ctx = p.op("transpose", {1, t, z.heads, dk}, {{"x", ctx}, {"perm", W::ints({0, 2, 1, 3})}});
        ctx = p.op("reshape", s, {{"x", ctx}, {"shape", W::ints(s)}});
        x = p.op("add", s, {{"x", x}, {"y", p.linear(ctx, s, z.d)}});
        // Convolution module.
        std::string m = p.op("transpose", {1, z.d, t},
                             {{"x", p.layerNorm(x, s)}, {"perm", W::ints({0, 2, 1})}});
        // This is a one-dimensional convolution over time with "same" padding, so every output
        // keeps length t.
        auto conv1 = [&](const std::string& in, std::int64_t cin, std::int64_t cout,
                         std::int64_t kk, std::int64_t groups) {
            const std::string wt = p.weight(
                {cout, cin / groups, kk}, 1.0 / std::sqrt(static_cast<double>(cin / groups * kk)));
            const std::string b = p.weight({cout}, 0.1);
            return p.op("conv", {1, cout, t},
                        {{"x", in},
                         {"weight", wt},
                         {"bias", b},
                         {"groups", W::int32(groups)},
                         {"pad_type", W::str("same")}});
        };
        // A pointwise convolution to 2d channels feeds a gated linear unit: the first half is
        // multiplied by the sigmoid of the second.
        m = conv1(m, z.d, 2 * z.d, 1, 1);
        const std::string ga =
            p.op("slice_by_index", {1, z.d, t},
                 {{"x", m}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, z.d, t})}});
        const std::string gb =
            p.op("slice_by_index", {1, z.d, t},
                 {{"x", m}, {"begin", W::ints({0, z.d, 0})}, {"end", W::ints({1, 2 * z.d, t})}});
        m = p.op("mul", {1, z.d, t}, {{"x", ga}, {"y", p.op("sigmoid", {1, z.d, t}, {{"x", gb}})}});
        // Depthwise convolution of kernel 9, one group per channel.
        m = conv1(m, z.d, z.d, z.kernel, z.d);
        // The variance weights lie in [−0.1, 0.1] and may be negative. An epsilon of 1.0 keeps
        // variance plus epsilon at 0.9 or more.
        m = p.op("batch_norm", {1, z.d, t},
                 {{"x", m},
                  {"mean", p.weight({z.d}, 0.1)},
                  {"variance", p.weight({z.d}, 0.1)},
                  {"gamma", p.weight({z.d}, 1.0)},
                  {"beta", p.weight({z.d}, 0.1)},
                  {"epsilon", W::fp32(1.0)}});
        m = conv1(p.silu(m, {1, z.d, t}), z.d, z.d, 1, 1);
        x = p.op("add", s,
                 {{"x", x}, {"y", p.op("transpose", s, {{"x", m}, {"perm", W::ints({0, 2, 1})}})}});
        // The second feed-forward half, then the layer's closing layer norm.
        x = p.layerNorm(feedForward(x), s);
    }
    w.output(x);
    w.write(folder);
    return p.params();
}

// An LSTM of `units` over `steps` of as many inputs.
std::int64_t writeLstm(const fs::path& folder, std::int64_t steps, std::int64_t units) {
    Program p(2);
    W& w = p.writer();
    w.input("x", "fp32", {steps, 1, units});
    const double scale = 1.0 / std::sqrt(static_cast<double>(units));
    const std::string wih = p.weight({4 * units, units}, scale);
    const std::string whh = p.weight({4 * units, units}, scale);
    const std::string b = p.weight({4 * units}, 0.1);
    w.raw(
        W::type("fp32", {steps, 1, units}) + " y, " + W::type("fp32", {1, units}) + " h, " +
        W::type("fp32", {1, units}) + " c = lstm(x = x, weight_ih = " + wih +
        ", weight_hh = " + whh + ", bias = " + b +
        ", direction = string(\"forward\"), output_sequence = bool(true))[name = string(\"y\")];");
    w.output("y");
    w.write(folder);
    return p.params();
}

// One decoder step: projections of the new position, attention over the cache and it, and the
// feed-forward block.
std::int64_t writeDecoderStep(const fs::path& folder, std::int64_t cache, std::int64_t d,
                              std::int64_t heads, std::int64_t ff) {
    // The new position's key and value are appended to the 512 cached ones along axis 2, giving
    // 513 entries. The single query needs no mask.
    Program p(3);
    W& w = p.writer();
    const std::int64_t dk = d / heads;
    w.input("x", "fp32", {1, 1, d});
    w.input("keys", "fp32", {1, heads, cache, dk});
    w.input("values", "fp32", {1, heads, cache, dk});
    const Shape s{1, 1, d};
    auto split = [&](const std::string& v) {
        const std::string r =
            p.op("reshape", {1, 1, heads, dk}, {{"x", v}, {"shape", W::ints({1, 1, heads, dk})}});
        return p.op("transpose", {1, heads, 1, dk}, {{"x", r}, {"perm", W::ints({0, 2, 1, 3})}});
    };
    const std::string y = p.layerNorm("x", s);
    const std::string q = split(p.linear(y, s, d));
    const std::string k =
        p.op("concat", {1, heads, cache + 1, dk},
             {{"values", W::tuple({"keys", split(p.linear(y, s, d))})}, {"axis", W::int32(2)}});
    const std::string v =
        p.op("concat", {1, heads, cache + 1, dk},
             {{"values", W::tuple({"values", split(p.linear(y, s, d))})}, {"axis", W::int32(2)}});
    std::string ctx = p.op("scaled_dot_product_attention", {1, heads, 1, dk},
                           {{"query", q}, {"key", k}, {"value", v}});
    ctx = p.op("transpose", {1, 1, heads, dk}, {{"x", ctx}, {"perm", W::ints({0, 2, 1, 3})}});
    ctx = p.op("reshape", s, {{"x", ctx}, {"shape", W::ints(s)}});
    const std::string x1 = p.op("add", s, {{"x", "x"}, {"y", p.linear(ctx, s, d)}});
    std::string m = p.silu(p.linear(p.layerNorm(x1, s), s, ff), {1, 1, ff});
    const std::string out = p.op("add", s, {{"x", x1}, {"y", p.linear(m, {1, 1, ff}, d)}});
    w.output(out);
    w.write(folder);
    return p.params();
}

// Writes the folder in a child process, so that this one never holds the writer's copies of the
// weights (its peak memory is then the model's); the parameter count.
std::int64_t writeApart(const std::function<std::int64_t()>& write) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::int64_t params = write();
        if (::write(fds[1], &params, sizeof params) != sizeof params) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::int64_t params = 0;
    if (read(fds[0], &params, sizeof params) != sizeof params) {
        std::fprintf(stderr, "writing the model failed\n");
        std::exit(1);
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child. Its status is not examined, because the count has already arrived.
    waitpid(child, &status, 0);
    return params;
}

// The recorded products replayed on buffers of their own: one buffer for each distinct operand
// address of the recorded run, so that the replay reads as much distinct memory as the model
// (a weight read at every step is one buffer, each layer's weight another).
struct Replay {
    struct Call {
        Gemm g;
        float* a;
        float* b;
        float* c;
    };
    // Keyed by recorded address. Products that shared an operand in the model share one buffer in
    // the replay.
    std::map<const float*, std::vector<float>> buffers;
    std::vector<Call> calls;

    explicit Replay(const std::vector<Gemm>& recordedCalls) {
        // Each buffer grows to the largest extent any call needs from it and is filled with 0.01.
        auto grow = [&](const float* at, std::size_t size) {
            auto& v = buffers[at];
            if (v.size() < size) v.assign(size, 0.01f);
        };
        for (const auto& g : recordedCalls) {
            // In row-major order, A has m rows when not transposed and k rows when transposed,
            // each row lda floats. For m = 125, k = 512 and lda = 512 that is 64,000 floats. B and
            // C are sized the same way.
            const auto rowsA = static_cast<std::size_t>(g.ta == CblasNoTrans ? g.m : g.k);
            const auto rowsB = static_cast<std::size_t>(g.tb == CblasNoTrans ? g.k : g.n);
            grow(g.a, rowsA * static_cast<std::size_t>(g.lda));
            grow(g.b, rowsB * static_cast<std::size_t>(g.ldb));
            grow(g.c, static_cast<std::size_t>(g.m) * static_cast<std::size_t>(g.ldc));
        }
        // The pointers are taken in a second pass because assign in grow may reallocate a buffer.
        // Pointers taken during the first pass could then be left dangling.
        for (const auto& g : recordedCalls) {
            calls.push_back({g, buffers[g.a].data(), buffers[g.b].data(), buffers[g.c].data()});
        }
    }
    // Every call uses alpha 1.0 and its recorded beta, so a nonzero beta reads C as the model did.
    void run() {
        for (auto& call : calls) {
            const Gemm& g = call.g;
            realSgemm()(CblasRowMajor, g.ta, g.tb, g.m, g.n, g.k, 1.0f, call.a, g.lda, call.b,
                        g.ldb, g.beta, call.c, g.ldc);
        }
    }
    // Counts 2·m·n·k floating-point operations for each product.
    double flops() const {
        double f = 0;
        for (const auto& call : calls) f += 2.0 * call.g.m * call.g.n * call.g.k;
        return f;
    }
};

struct Timing {
    double model;
    double products;
};

// Runs the model once recording its products, then alternates model and replay.
Timing compare(const char* label, const CompiledModel& model,
               const DictionaryFeatureProvider& input, int threads, int rounds) {
    // The limit lasts for the whole comparison, so the recording run, the model runs and the
    // replays all use the same BLAS threads.
    platform::accel::BlasThreadLimit limit(threads);
    recorded.clear();
    // The one recorded prediction also serves as the model's warm-up. Clearing the vector
    // afterwards frees the recorded list, which the replay has already copied.
    recording = true;
    (void)model.prediction(input);
    recording = false;
    Replay replay(recorded);
    recorded = {};
    replay.run();  // warm-up of the replay side (the recording run warmed the model)
    std::vector<double> modelTimes, productTimes;
    for (int r = 0; r < rounds; ++r) {
        // The order alternates by round, so any drift over time falls on both sides.
        if (r % 2 == 0) {
            modelTimes.push_back(seconds([&] { (void)model.prediction(input); }));
            productTimes.push_back(seconds([&] { replay.run(); }));
        } else {
            productTimes.push_back(seconds([&] { replay.run(); }));
            modelTimes.push_back(seconds([&] { (void)model.prediction(input); }));
        }
    }
    const Timing t{median(modelTimes), median(productTimes)};
    std::printf(
        "%s: %zu products, %.2f GFLOP; median of %d: model %.4f s, products alone %.4f s, "
        "ratio %.2f (goal <= 1.5)\n",
        label, replay.calls.size(), replay.flops() / 1e9, rounds, t.model, t.products,
        t.model / t.products);
    return t;
}

MultiArray randomArray(const Shape& shape, std::uint32_t seed) {
    MultiArray a(shape, MultiArrayDataType::float32);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::int64_t k = 0; k < a.count(); ++k) a.setValue(k, u(rng));
    return a;
}

}  // namespace

// The arguments are read with atoi, positionally: layers, threads, rounds.
int main(int argc, char** argv) {
    EncoderSize size;
    if (argc > 1) size.layers = std::atoi(argv[1]);
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array.
    char pattern[] = "/tmp/heavy-layers-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    platform::ml::ModelConfiguration configuration;
    // The interpreter's compute threads are set to the same count as the BLAS threads.
    configuration.computeThreads = threads;

    const char* only = std::getenv("BENCH_ONLY");
    // With BENCH_ONLY unset, every part runs.
    auto wanted = [&](const char* part) { return !only || std::string(only) == part; };
    // 10 s of features, and 60 s, where the attention's score matrices and the subsampling's
    // first activations are large.
    for (const int secondsOfFeatures : {10, 60}) {
        // "encoder" runs both feature lengths, and "encoder10" or "encoder60" runs one.
        if (!wanted("encoder") && !wanted(secondsOfFeatures == 10 ? "encoder10" : "encoder60")) {
            continue;
        }
        size.frames = secondsOfFeatures * 100;
        const fs::path folder = root / "encoder.mlmodelc";
        // The model is written before the peak is reset, so the writer's memory, held in the
        // child, never counts here.
        const std::int64_t params = writeApart([&] { return writeEncoder(folder, size); });
        // The peak is taken from the reset through loading and one prediction, and the value read
        // just after the reset is the starting point.
        restartPeak();
        const long before = peakResidentKiB();
        auto model = CompiledModel::load(folder, configuration);
        DictionaryFeatureProvider input(
            {{"features", randomArray({1, size.frames, size.mels}, 5)}});
        (void)model->prediction(input);
        const long peak = peakResidentKiB();
        // Counts 4 bytes per parameter, as floats, although the weights are stored as fp16. For
        // example, 1 M parameters gives about 3.8 MiB.
        const double weightMiB = static_cast<double>(params) * 4 / (1 << 20);
        std::printf(
            "encoder: %d layers, %.1f M parameters (%.0f MiB as floats); peak resident "
            "%.0f MiB after one prediction, %.0f MiB before loading (goal: within 1.5x "
            "the weights plus the largest activation set)\n",
            size.layers, static_cast<double>(params) / 1e6, weightMiB,
            static_cast<double>(peak) / 1024, static_cast<double>(before) / 1024);
        const std::string label =
            "encoder, " + std::to_string(secondsOfFeatures) + " s of features";
        const Timing t = compare(label.c_str(), *model, input, threads, rounds);
        std::printf("encoder real-time factor %.3f (%.3f s for %d s)\n",
                    t.model / secondsOfFeatures, t.model, secondsOfFeatures);
        // The model is released and its folder removed before the next length writes to the same
        // path.
        model.reset();
        fs::remove_all(folder);
    }
    if (wanted("lstm")) {
        const fs::path folder = root / "lstm.mlmodelc";
        writeApart([&] { return writeLstm(folder, 1000, 640); });
        auto model = CompiledModel::load(folder, configuration);
        DictionaryFeatureProvider input({{"x", randomArray({1000, 1, 640}, 6)}});
        compare("LSTM, 640 units, 1000 steps", *model, input, threads, rounds);
    }
    if (wanted("decoder")) {
        const fs::path folder = root / "decoder.mlmodelc";
        writeApart([&] { return writeDecoderStep(folder, 512, 512, 8, 2048); });
        auto model = CompiledModel::load(folder, configuration);
        DictionaryFeatureProvider input({{"x", randomArray({1, 1, 512}, 7)},
                                         {"keys", randomArray({1, 8, 512, 64}, 8)},
                                         {"values", randomArray({1, 8, 512, 64}, 9)}});
        // One decoder step is short, so it runs twenty times the rounds, 100 with the default 5.
        compare("decoder step, 512-entry cache", *model, input, threads, rounds * 20);
    }
    fs::remove_all(root);
    return 0;
}
