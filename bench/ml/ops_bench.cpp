// The interpreter's element-wise and reduction loops against hand-written loops over the same
// data, in the same run: an element-wise chain (mul by a scalar, add of a per-row bias, silu,
// select with a mask broadcast over the rows) and a last-axis reduce_mean, over a 1x512x1500
// fp32 tensor. Each side runs once to warm up, then in alternated rounds; the medians and the
// ratio interpreter / hand-written are printed (goal: within 1.3). The hand-written side takes
// exp as the interpreter does (the vectorised one, eight or four at a time), sums rows as it
// does, and writes into a buffer it keeps from call to call. The chain is also timed against
// hand-written passes, one per operation, to show what the fused loop gains.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchRounds.hpp"
#include "accel/CpuFeatures.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/detail/Exponential.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace fs = std::filesystem;
using namespace platform::ml;
using W = platform::ml::testing::ModelWriter;

namespace {

constexpr std::int64_t kRows = 512;
constexpr std::int64_t kFrames = 1500;
constexpr int kRounds = 21;

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
using detail::Floats4;
using detail::Ints4;

__attribute__((target("avx"))) std::int64_t sigmoidWide(float* v, std::int64_t n) {
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        Floats8 x;
        std::memcpy(&x, v + j, sizeof x);
        detail::sigmoidInPlace<Floats8, Ints8>(x);
        std::memcpy(v + j, &x, sizeof x);
    }
    return j;
}

// Sigmoid in place with the interpreter's exp, as wide as the processor allows.
void sigmoid(float* v, std::int64_t n) {
    static const bool wide = platform::accel::detail::hasF16c();
    std::int64_t j = wide ? sigmoidWide(v, n) : 0;
    for (; j + 4 <= n; j += 4) {
        Floats4 x;
        std::memcpy(&x, v + j, sizeof x);
        detail::sigmoidInPlace<Floats4, Ints4>(x);
        std::memcpy(v + j, &x, sizeof x);
    }
    for (; j < n; ++j) detail::sigmoidInPlace<float, std::int32_t>(v[j]);
}

std::shared_ptr<CompiledModel> load(const W& writer, const fs::path& folder) {
    writer.write(folder);
    return CompiledModel::load(folder);
}

}  // namespace

int main() {
    std::mt19937 random(54);
    std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
    std::vector<float> x(static_cast<std::size_t>(kRows * kFrames));
    for (auto& v : x) v = uniform(random);
    std::vector<double> bias(kRows);
    for (auto& v : bias) v = static_cast<float>(uniform(random) / 4);
    std::vector<double> mask(kFrames);
    for (std::int64_t t = 0; t < kFrames; ++t) mask[t] = t < kFrames * 3 / 4 ? 1 : 0;

    const fs::path dir = fs::temp_directory_path() / ("ops_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Shape shape{1, kRows, kFrames};
    const std::string full = W::type("fp32", shape);

    W chain;
    chain.input("x", "fp32", shape);
    chain.constant("bias", "fp32", {1, kRows, 1}, bias);
    chain.constant("mask", "bool", {1, 1, kFrames}, mask);
    chain.op("a", full, "mul", {{"x", "x"}, {"y", W::fp32(0.5)}});
    chain.op("b", full, "add", {{"x", "a"}, {"y", "bias"}});
    chain.op("c", full, "silu", {{"x", "b"}});
    chain.op("y", full, "select", {{"cond", "mask"}, {"a", "c"}, {"b", W::fp32(0)}});
    chain.output("y");
    const auto chainModel = load(chain, dir / "chain.mlmodelc");

    W mean;
    mean.input("x", "fp32", shape);
    mean.op("y", W::type("fp32", {1, kRows}), "reduce_mean", {{"x", "x"}, {"axes", W::ints({-1})}});
    mean.output("y");
    const auto meanModel = load(mean, dir / "mean.mlmodelc");

    MultiArray input(x.data(), shape, MultiArrayDataType::float32, MultiArray::denseStrides(shape));
    const DictionaryFeatureProvider features({{"x", FeatureValue(input)}});
    double sink = 0;
    // The hand-written sides' buffers and mask, kept from call to call.
    std::vector<float> out(x.size());
    std::vector<float> passes(x.size());
    std::vector<float> means(kRows);
    std::vector<unsigned char> keep(kFrames);
    for (std::int64_t t = 0; t < kFrames; ++t) keep[t] = mask[t] != 0;

    std::printf("element-wise chain (mul, add, silu, select) over 1x512x1500 fp32:\n");
    const double chainRatio = cohere_bench::compare(
        "interpreter",
        [&] {
            sink += (*chainModel->prediction(features)->featureValue("y")->multiArrayValue())[7];
        },
        "hand-written loop",
        [&] {
            // A row at a time in parts of 256, each part's sigmoids taken at once.
            constexpr std::int64_t kPart = 256;
            float v[kPart];
            float g[kPart];
            for (std::int64_t r = 0; r < kRows; ++r) {
                const auto b = static_cast<float>(bias[r]);
                const float* in = x.data() + r * kFrames;
                float* o = out.data() + r * kFrames;
                for (std::int64_t t0 = 0; t0 < kFrames; t0 += kPart) {
                    const std::int64_t m = std::min(kPart, kFrames - t0);
                    for (std::int64_t j = 0; j < m; ++j) g[j] = v[j] = in[t0 + j] * 0.5f + b;
                    sigmoid(g, m);
                    for (std::int64_t j = 0; j < m; ++j)
                        o[t0 + j] = keep[t0 + j] ? v[j] * g[j] : 0.0f;
                }
            }
            sink += out[7];
        },
        kRounds);

    // The same chain by hand, one pass per operation as the interpreter runs it: how much of
    // the gap is the fusion of the hand-written loop.
    std::printf("the same chain, hand-written one pass per operation:\n");
    cohere_bench::compare(
        "interpreter",
        [&] {
            sink += (*chainModel->prediction(features)->featureValue("y")->multiArrayValue())[7];
        },
        "hand-written passes",
        [&] {
            float* a = passes.data();
            const auto n = static_cast<std::int64_t>(x.size());
            for (std::int64_t k = 0; k < n; ++k) a[k] = x[k] * 0.5f;
            for (std::int64_t r = 0; r < kRows; ++r) {
                const auto b = static_cast<float>(bias[r]);
                for (std::int64_t t = 0; t < kFrames; ++t) a[r * kFrames + t] += b;
            }
            constexpr std::int64_t kPart = 256;
            float g[kPart];
            for (std::int64_t k = 0; k < n; k += kPart) {
                const std::int64_t m = std::min(kPart, n - k);
                std::copy_n(a + k, m, g);
                sigmoid(g, m);
                for (std::int64_t j = 0; j < m; ++j) a[k + j] *= g[j];
            }
            for (std::int64_t r = 0; r < kRows; ++r) {
                for (std::int64_t t = 0; t < kFrames; ++t) {
                    if (!keep[t]) a[r * kFrames + t] = 0;
                }
            }
            sink += a[7];
        },
        kRounds);

    std::printf("reduce_mean over the last axis of 1x512x1500 fp32:\n");
    const double meanRatio = cohere_bench::compare(
        "interpreter",
        [&] {
            sink += (*meanModel->prediction(features)->featureValue("y")->multiArrayValue())[7];
        },
        "hand-written loop",
        [&] {
            for (std::int64_t r = 0; r < kRows; ++r) {
                // In double, four partial sums in turn, as the interpreter keeps long rows precise.
                const double sum = detail::doubleRowSum(x.data() + r * kFrames, kFrames);
                means[r] = static_cast<float>(sum / kFrames);
            }
            sink += means[7];
        },
        kRounds);

    fs::remove_all(dir);
    std::printf("goal 1.3: chain %s, reduce_mean %s (checksum %g)\n",
                chainRatio <= 1.3 ? "met" : "missed", meanRatio <= 1.3 ? "met" : "missed", sink);
    return 0;
}
