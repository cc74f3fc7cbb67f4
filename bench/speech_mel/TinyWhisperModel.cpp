/*
 * Writes a miniature Whisper-shaped model file in which every weight is zero. It writes a header
 * of hyperparameters, then a real mel filterbank computed by AudioMelSpectrogram, then an empty
 * word count, then each tensor as a small header followed by zero bytes. Writer appends raw values
 * in host byte order and checks the stream once at the end. The block lambda lays out the
 * attention and MLP tensors for encoder and decoder layers, and only decoder blocks add cross
 * attention.
 */
#include "TinyWhisperModel.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

namespace {

// Each write sets the stream's fail state on error without throwing, so a single check of out at
// the end covers them all.
struct Writer {
    std::ofstream out;

    void i32(std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void f32(float v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }

    // dims are given outermost first (as the tensor's framework shape); the file stores them
    // innermost first. 2-D and larger weights are float16 except the ones listed by the caller.
    void tensor(const std::string& name, std::vector<std::int32_t> dims, bool f16) {
        i32(static_cast<std::int32_t>(dims.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(f16 ? 1 : 0);
        // The header fields are the dim count, the name length and a type flag (1 for float16, 0
        // for float32), followed by the dims and the name. For example, {8, 80, 3} as a weight
        // writes dims 3, 80, 8, then 1920 zero elements, which is 3840 bytes.
        std::int64_t count = 1;
        for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
            i32(*it);
            count *= *it;
        }
        out.write(name.data(), static_cast<std::streamsize>(name.size()));
        const std::vector<char> zeros(static_cast<std::size_t>(count) * (f16 ? 2 : 4), 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // weight always writes float16 and vector always writes a 1-D float32 tensor.
    void weight(const std::string& name, std::vector<std::int32_t> dims) {
        tensor(name, std::move(dims), true);
    }
    void vector(const std::string& name, std::int32_t n) { tensor(name, {n}, false); }
};

}  // namespace

void writeTinyWhisperModel(const std::filesystem::path& file, int nMels) {
    const std::int32_t vocab = 51864;  // the English-only vocabulary size
    // State width 8, two heads and one layer keep the file small and the compute trivial, and mlp
    // comes to 32.
    const std::int32_t audioCtx = 1500, state = 8, heads = 2, layers = 1, textCtx = 448;
    const std::int32_t mlp = 4 * state;

    Writer w{std::ofstream(file, std::ios::binary)};
    if (!w.out) throw std::runtime_error("cannot write " + file.string());
    w.i32(0x67676d6c);
    // The audio side's context, width, heads and layers are followed by the text side's, which
    // reuses the same width, heads and layers.
    for (std::int32_t v : {vocab, audioCtx, state, heads, layers, textCtx, state, heads, layers})
        w.i32(v);
    w.i32(nMels);
    w.i32(1);  // float16 weights

    const int nFft = 400;
    // Gives nMels rows of nFft / 2 + 1 = 201 bins, for 16 kHz audio and 0 to 8000 Hz. They are
    // written as two counts and then row by row.
    const auto bank =
        sonaveil::AudioMelSpectrogram::makeMelFilterbank(nFft, nMels, 16000, 0.0f, 8000.0f);
    w.i32(nMels);
    w.i32(nFft / 2 + 1);
    for (const auto& row : bank)
        for (float v : row) w.f32(v);

    w.i32(0);  // no vocabulary words: whisper.cpp fills in placeholders

    w.tensor("encoder.positional_embedding", {audioCtx, state}, false);
    w.weight("encoder.conv1.weight", {state, nMels, 3});
    w.tensor("encoder.conv1.bias", {state, 1}, false);
    w.weight("encoder.conv2.weight", {state, state, 3});
    w.tensor("encoder.conv2.bias", {state, 1}, false);

    const auto block = [&](const std::string& prefix, bool cross) {
        const auto attention = [&](const std::string& a) {
            w.weight(prefix + a + ".query.weight", {state, state});
            w.vector(prefix + a + ".query.bias", state);
            // The key projection has no bias, while query, value and out each have one.
            w.weight(prefix + a + ".key.weight", {state, state});
            w.weight(prefix + a + ".value.weight", {state, state});
            w.vector(prefix + a + ".value.bias", state);
            w.weight(prefix + a + ".out.weight", {state, state});
            w.vector(prefix + a + ".out.bias", state);
        };
        w.vector(prefix + "attn_ln.weight", state);
        w.vector(prefix + "attn_ln.bias", state);
        attention("attn");
        if (cross) {
            w.vector(prefix + "cross_attn_ln.weight", state);
            w.vector(prefix + "cross_attn_ln.bias", state);
            attention("cross_attn");
        }
        w.vector(prefix + "mlp_ln.weight", state);
        w.vector(prefix + "mlp_ln.bias", state);
        // mlp.0 widens state to mlp (8 to 32) and mlp.2 narrows it back.
        w.weight(prefix + "mlp.0.weight", {mlp, state});
        w.vector(prefix + "mlp.0.bias", mlp);
        w.weight(prefix + "mlp.2.weight", {state, mlp});
        w.vector(prefix + "mlp.2.bias", state);
    };
    for (int i = 0; i < layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
    w.vector("encoder.ln_post.weight", state);
    w.vector("encoder.ln_post.bias", state);

    w.tensor("decoder.positional_embedding", {textCtx, state}, false);
    // At 51864 × 8 float16 values, this is 829,824 zero bytes, the largest tensor in the file.
    w.weight("decoder.token_embedding.weight", {vocab, state});
    for (int i = 0; i < layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
    w.vector("decoder.ln.weight", state);
    w.vector("decoder.ln.bias", state);
    if (!w.out) throw std::runtime_error("failed writing " + file.string());
}
