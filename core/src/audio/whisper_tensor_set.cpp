/*
 * Lists, for a checked header and a matrix type, the tensors whisper.cpp creates, in its creation
 * order, each with its type, shape and byte count. TensorList gathers them through layered
 * builders: block expands into mlp, norm and attention, those into linear and vector, and every
 * one ends in add, which works out the byte size. whisperTensorSet walks the encoder and then the
 * decoder and hands over the list with take; entries appear in exactly the order of the calls.
 */
#include "audio/whisper_tensor_set.hpp"

#include <string_view>

namespace quorvale::core::detail {

namespace {

class TensorList {
  public:
    explicit TensorList(ggml_type wtype)
        // The convolutions stay in 16-bit floats in every model but an all-f32 one.
        : wtype_(wtype), vtype_(wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16) {}

    void vector(std::string name, std::int64_t n) {
        // A one-dimensional f32 tensor, never flagged as a weight.
        add(std::move(name), GGML_TYPE_F32, false, {n});
    }
    void floats(std::string name, std::int64_t n0, std::int64_t n1) {
        add(std::move(name), GGML_TYPE_F32, false, {n0, n1});
    }
    void conv(std::string name, std::int64_t channels, std::int64_t n) {
        // Width 3 fastest, then input channels, then outputs: conv1 gets {3, n_mels, n}. Flagged
        // as a weight, so an all-f32 model's convolutions are held to the f16 range.
        add(std::move(name), vtype_, true, {3, channels, n});
    }
    void matrix(std::string name, std::int64_t n0, std::int64_t n1) {
        add(std::move(name), wtype_, true, {n0, n1});
    }

    // A linear layer: its weight matrix, then its bias unless it has none.
    void linear(const std::string& prefix, std::int64_t in, std::int64_t out, bool bias) {
        matrix(prefix + ".weight", in, out);
        if (bias) vector(prefix + ".bias", out);
    }
    void norm(const std::string& prefix, std::int64_t n) {
        vector(prefix + ".weight", n);
        vector(prefix + ".bias", n);
    }
    void mlp(const std::string& block, std::int64_t n) {
        norm(block + ".mlp_ln", n);
        // Widens to 4n and back: with n = 512, mlp.0 is a 512 by 2048 matrix with a 2048-value
        // bias.
        linear(block + ".mlp.0", n, 4 * n, true);
        linear(block + ".mlp.2", 4 * n, n, true);
    }
    void attention(const std::string& prefix, std::int64_t n) {
        linear(prefix + ".query", n, n, true);
        // The key projection has no bias.
        linear(prefix + ".key", n, n, false);
        linear(prefix + ".value", n, n, true);
        linear(prefix + ".out", n, n, true);
    }
    // What every encoder and decoder block has: its MLP and its self-attention.
    void block(const std::string& block, std::int64_t n) {
        mlp(block, n);
        norm(block + ".attn_ln", n);
        attention(block + ".attn", n);
    }

    std::vector<ExpectedTensor> take() { return std::move(tensors_); }

  private:
    void add(std::string name, ggml_type type, bool weight,
             std::initializer_list<std::int64_t> sizes) {
        ExpectedTensor t;
        t.name = std::move(name);
        t.type = type;
        t.weight = weight;
        t.dims = static_cast<int>(sizes.size());
        std::size_t i = 0;
        // At most three sizes are passed here, so they fit the four slots and the rest stay 1.
        for (std::int64_t s : sizes) t.ne[i++] = s;
        // Whole blocks per row: the header check made sure of it for the matrix type.
        t.bytes = ggml_row_size(type, t.ne[0]);
        // With ne[0] = 384 and ne[1] = 1500 as f32: 1536 bytes per row times 1500 gives 2,304,000.
        for (std::size_t k = 1; k < t.ne.size(); ++k)
            t.bytes *= static_cast<std::uint64_t>(t.ne[k]);
        tensors_.push_back(std::move(t));
    }

    ggml_type wtype_;
    ggml_type vtype_;
    std::vector<ExpectedTensor> tensors_;
};

}  // namespace

std::vector<ExpectedTensor> whisperTensorSet(const WhisperModelHeader& h, ggml_type wtype) {
    TensorList list(wtype);
    const std::int64_t n = h.n_audio_state;  // equal to n_text_state

    list.floats("encoder.positional_embedding", n, h.n_audio_ctx);
    list.conv("encoder.conv1.weight", h.n_mels, n);
    list.floats("encoder.conv1.bias", 1, n);
    list.conv("encoder.conv2.weight", n, n);
    list.floats("encoder.conv2.bias", 1, n);
    list.norm("encoder.ln_post", n);
    // A header with zero layers adds no blocks here.
    for (std::int32_t i = 0; i < h.n_audio_layer; ++i) {
        list.block("encoder.blocks." + std::to_string(i), n);
    }

    list.floats("decoder.positional_embedding", n, h.n_text_ctx);
    list.matrix("decoder.token_embedding.weight", n, h.n_vocab);
    list.norm("decoder.ln", n);
    for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
        const std::string block = "decoder.blocks." + std::to_string(i);
        list.block(block, n);
        // Decoder blocks add cross-attention after the self-attention every block has.
        list.norm(block + ".cross_attn_ln", n);
        list.attention(block + ".cross_attn", n);
    }
    return list.take();
}

}  // namespace quorvale::core::detail
