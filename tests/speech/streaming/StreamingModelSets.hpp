/*
 * Builds every model from plain elementwise ops, so the recognisers load real compiled-model
 * folders yet produce fully predictable outputs. When the recogniser feeds each returned cache
 * length into its next encoder call, successive windows or chunks read successive script rows. The
 * joint compares a frame's scripted symbol with the first element of the decoder output, which is
 * the last token given to the decoder. So once the decoder has run on a symbol, the joint answers
 * blank for that frame, and each symbol is emitted once.
 */
#pragma once
// Tiny on-disk model sets for the streaming recognisers, written as compiled model folders.
// The encoders pick their frames from a weight-held script by the cache length they are given
// and return it + 1; the decoders echo their token and count runs in h_out; the joints answer
// the frame's scripted symbol, or the blank once the decoder already echoes it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ml/testing/ModelWriter.hpp"

namespace sonaveil::test::streaming {

namespace disk {

using W = platform::ml::testing::ModelWriter;

// token = s unless s equals the decoder's echo d, then blank; all in fp32 arithmetic.
inline void scriptedToken(W& m, const std::string& s, const std::string& d, int blank) {
    // Worked example with blank 1026. For s = 5, d = 5: |diff| is 0, equal is 1, adjust is 1021
    // and the token is 1026. For s = 5, d = 0: |diff| is 5, 1 − 5 clips to 0 and the token stays
    // 5.
    const auto one = W::type("fp32", {1, 1, 1});
    m.op("diff", one, "sub", {{"x", s}, {"y", d}});
    m.op("neg_diff", one, "mul", {{"x", "diff"}, {"y", W::fp32(-1)}});
    m.op("pos", one, "relu", {{"x", "diff"}});
    m.op("neg", one, "relu", {{"x", "neg_diff"}});
    // |diff| is built as relu(diff) + relu(−diff).
    m.op("abs_diff", one, "add", {{"x", "pos"}, {"y", "neg"}});
    m.op("minus_abs", one, "mul", {{"x", "abs_diff"}, {"y", W::fp32(-1)}});
    m.op("one_minus", one, "add", {{"x", "minus_abs"}, {"y", W::fp32(1)}});
    // equal is 1 only when the integer symbols match, and 0 whenever they differ by 1 or more.
    m.op("equal", one, "relu", {{"x", "one_minus"}});
    m.op("minus_s", one, "mul", {{"x", s}, {"y", W::fp32(-1)}});
    m.op("to_blank", one, "add", {{"x", "minus_s"}, {"y", W::fp32(blank)}});
    m.op("adjust", one, "mul", {{"x", "equal"}, {"y", "to_blank"}});
    m.op("token_f", one, "add", {{"x", s}, {"y", "adjust"}});
}

inline void element0(W& m, const std::string& name, const std::string& from, int rows) {
    (void)rows;
    // Takes element [0, 0, 0] as a {1, 1, 1} tensor. Every element of the decoder output equals
    // the echoed token, so the first is enough.
    m.op(name, W::type("fp32", {1, 1, 1}), "slice_by_index",
         {{"x", from}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, 1, 1})}});
}

// script[window][frame]: one symbol per frame.
inline std::vector<float> flatten(const std::vector<std::vector<int>>& script) {
    // Row-major, window by window. Each inner vector needs exactly two symbols for the length to
    // match the {windows, 1, 2} weight.
    std::vector<float> out;
    for (const auto& window : script) {
        for (const int v : window) out.push_back(static_cast<float>(v));
    }
    return out;
}

}  // namespace disk

// The Parakeet EOU 160 ms set (2 encoder frames per window) with vocab.json.
inline void writeEouModelSet(const std::filesystem::path& folder,
                             const std::vector<std::vector<int>>& script,
                             const std::string& vocabJson) {
    using disk::W;
    std::filesystem::create_directories(folder);
    const auto windows = static_cast<std::int64_t>(script.size());
    W enc;
    enc.input("audio_signal", "fp32", {1, 128, 17})
        .input("audio_length", "int32", {1})
        .input("pre_cache", "fp32", {1, 128, 16})
        .input("cache_last_channel", "fp32", {17, 1, 70, 512})
        .input("cache_last_time", "fp32", {17, 1, 512, 8})
        .input("cache_last_channel_len", "int32", {1});
    // Row n holds window n's two frame symbols.
    enc.weight("script", "fp32", {windows, 1, 2}, disk::flatten(script));
    // Gathers the row at cache_last_channel_len as a {1, 1, 2} output. The length is the only
    // encoder input any op reads.
    enc.op("encoded_output", W::type("fp32", {1, 1, 2}), "gather",
           {{"x", "script"}, {"indices", "cache_last_channel_len"}, {"axis", W::int32(0)}});
    // Returning the length plus one sends the next call to the next row.
    enc.op("new_cache_last_channel_len", W::type("int32", {1}), "add",
           {{"x", "cache_last_channel_len"}, {"y", W::int32(1)}});
    enc.output("encoded_output").output("new_cache_last_channel_len");
    enc.write(folder / "streaming_encoder.mlmodelc");

    W dec;
    dec.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {1, 1, 640})
        .input("c_in", "fp32", {1, 1, 640});
    dec.weight("zeros", "fp32", {1, 640, 1}, std::vector<float>(640, 0.0f));
    // The token is cast and broadcast over the 640 channels, so every element of the decoder
    // output carries it.
    dec.op("t_f", W::type("fp32", {1, 1}), "cast", {{"x", "targets"}, {"dtype", W::str("fp32")}});
    dec.op("t_3", W::type("fp32", {1, 1, 1}), "reshape",
           {{"x", "t_f"}, {"shape", W::ints({1, 1, 1})}});
    dec.op("decoder", W::type("fp32", {1, 640, 1}), "add", {{"x", "t_3"}, {"y", "zeros"}});
    dec.op("h_out", W::type("fp32", {1, 1, 640}), "add", {{"x", "h_in"}, {"y", W::fp32(1)}});
    // c_out returns c_in unchanged; only h changes from run to run.
    dec.op("c_out", W::type("fp32", {1, 1, 640}), "add", {{"x", "c_in"}, {"y", W::fp32(0)}});
    dec.output("decoder").output("h_out").output("c_out").write(folder / "decoder.mlmodelc");

    W joint;
    joint.input("encoder_step", "fp32", {1, 1, 1}).input("decoder_step", "fp32", {1, 640, 1});
    disk::element0(joint, "s", "encoder_step", 1);
    disk::element0(joint, "d", "decoder_step", 640);
    // With blank 1026, a 1026 in the script is a frame with no token.
    disk::scriptedToken(joint, "s", "d", 1026);
    // The decision model returns the chosen token id itself, cast back to int32, rather than
    // scores.
    joint.op("token_id", W::type("int32", {1, 1, 1}), "cast",
             {{"x", "token_f"}, {"dtype", W::str("int32")}});
    joint.output("token_id").write(folder / "joint_decision.mlmodelc");

    std::ofstream(folder / "vocab.json") << vocabJson;
}

// A Nemotron set with chunks of 56 mel frames of 4 features, 2 encoder frames per chunk,
// blank 8, a decoder of 2 layers of 8, and small caches; metadata.json and tokenizer.json.
inline void writeNemotronModelSet(const std::filesystem::path& folder,
                                  const std::vector<std::vector<int>>& script,
                                  const std::string& tokenizerJson) {
    using disk::W;
    std::filesystem::create_directories(folder / "encoder");
    // 65 total mel frames are the 56 of a chunk plus the 9-frame pre-encode cache, which matches
    // the encoder's {1, 4, 65} input.
    std::ofstream(folder / "metadata.json")
        << R"({"mel_features": 4, "chunk_mel_frames": 56, "chunk_ms": 560,
              "pre_encode_cache": 9, "total_mel_frames": 65, "vocab_size": 8, "blank_idx": 8,
              "decoder_hidden": 8, "decoder_layers": 2, "cache_channel_shape": [1, 2, 3, 4],
              "cache_time_shape": [1, 2, 4, 2]})";
    std::ofstream(folder / "tokenizer.json") << tokenizerJson;

    W pre;
    pre.input("audio", "fp32", {1, 8960}).input("audio_length", "int32", {1});
    // The "mel" is only the first 4 samples of each 160-sample frame. 8960 = 56 x 160 samples are
    // reshaped, sliced and transposed to {1, 4, 56}, and no spectrum is computed.
    pre.op("framed", W::type("fp32", {1, 56, 160}), "reshape",
           {{"x", "audio"}, {"shape", W::ints({1, 56, 160})}});
    pre.op("first", W::type("fp32", {1, 56, 4}), "slice_by_index",
           {{"x", "framed"}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, 56, 4})}});
    pre.op("mel", W::type("fp32", {1, 4, 56}), "transpose",
           {{"x", "first"}, {"perm", W::ints({0, 2, 1})}});
    pre.output("mel").write(folder / "preprocessor.mlmodelc");

    const auto chunks = static_cast<std::int64_t>(script.size());
    W enc;
    enc.input("mel", "fp32", {1, 4, 65})
        .input("mel_length", "int32", {1})
        .input("cache_channel", "fp32", {1, 2, 3, 4})
        .input("cache_time", "fp32", {1, 2, 4, 2})
        .input("cache_len", "int32", {1});
    enc.weight("script", "fp32", {chunks, 1, 2}, disk::flatten(script));
    // Gathers row cache_len − 1, so a length of 1 reads row 0.
    enc.op("chunk", W::type("int32", {1}), "sub", {{"x", "cache_len"}, {"y", W::int32(1)}});
    enc.op("encoded", W::type("fp32", {1, 1, 2}), "gather",
           {{"x", "script"}, {"indices", "chunk"}, {"axis", W::int32(0)}});
    // Returning the length plus one moves the next chunk to the next row.
    enc.op("cache_len_out", W::type("int32", {1}), "add", {{"x", "cache_len"}, {"y", W::int32(1)}});
    enc.output("encoded")
        .output("cache_len_out")
        .write(folder / "encoder" / "encoder_int8.mlmodelc");

    W dec;
    dec.input("token", "int32", {1, 1})
        .input("token_length", "int32", {1})
        .input("h_in", "fp32", {2, 1, 8})
        .input("c_in", "fp32", {2, 1, 8});
    dec.weight("zeros", "fp32", {1, 8, 1}, std::vector<float>(8, 0.0f));
    dec.op("t_f", W::type("fp32", {1, 1}), "cast", {{"x", "token"}, {"dtype", W::str("fp32")}});
    dec.op("t_3", W::type("fp32", {1, 1, 1}), "reshape",
           {{"x", "t_f"}, {"shape", W::ints({1, 1, 1})}});
    // Broadcasts the token over the 8 channels, so the joint's first element of the decoder input
    // is the token.
    dec.op("decoder_out", W::type("fp32", {1, 8, 1}), "add", {{"x", "t_3"}, {"y", "zeros"}});
    dec.op("h_out", W::type("fp32", {2, 1, 8}), "add", {{"x", "h_in"}, {"y", W::fp32(1)}});
    dec.op("c_out", W::type("fp32", {2, 1, 8}), "add", {{"x", "c_in"}, {"y", W::fp32(0)}});
    dec.output("decoder_out").output("h_out").output("c_out").write(folder / "decoder.mlmodelc");

    W joint;
    joint.input("encoder", "fp32", {1, 1, 1}).input("decoder", "fp32", {1, 8, 1});
    disk::element0(joint, "s", "encoder", 1);
    disk::element0(joint, "d", "decoder", 8);
    // Blank 8 turns a matched symbol into id 8, one past the vocabulary ids 0 to 7.
    disk::scriptedToken(joint, "s", "d", 8);
    // The scores are −|id − token| over ids 0 to 8. For token 3 they run −3, −2, −1, 0, −1 … −5,
    // so only the token scores 0 and an argmax picks it.
    joint.weight("ids", "fp32", {1, 1, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    const auto row = W::type("fp32", {1, 1, 9});
    joint.op("gap", row, "sub", {{"x", "ids"}, {"y", "token_f"}});
    joint.op("neg_gap", row, "mul", {{"x", "gap"}, {"y", W::fp32(-1)}});
    joint.op("gap_pos", row, "relu", {{"x", "gap"}});
    joint.op("gap_neg", row, "relu", {{"x", "neg_gap"}});
    joint.op("distance", row, "add", {{"x", "gap_pos"}, {"y", "gap_neg"}});
    joint.op("logits", row, "mul", {{"x", "distance"}, {"y", W::fp32(-1)}});
    joint.output("logits").write(folder / "joint.mlmodelc");
}

}  // namespace sonaveil::test::streaming
