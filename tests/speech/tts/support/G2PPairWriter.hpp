#pragma once
// A tiny compiled English grapheme-to-phoneme pair and its vocabulary: the encoder only casts
// the ids; the decoder's logits are the rows of a table picked by the tokens given, so the next
// token follows the last: start 1 -> 7 -> 8 -> 9 -> end 2, and every word reads "k", "æ", "t".
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/foundation/ModelNames.hpp"

namespace sonaveil::ttstest {

inline void writeG2PPair(const std::filesystem::path& folder) {
    using W = platform::ml::testing::ModelWriter;
    constexpr std::int64_t kTokens = 10;
    W encoder;
    encoder.input("input_ids", "int32", {1, -1});
    encoder.op("encoder_hidden_states", W::type("fp32", {1, -1}), "cast",
               {{"x", "input_ids"}, {"dtype", W::str("fp32")}});
    encoder.output("encoder_hidden_states")
        .write(folder / std::string(ModelNames::G2P::encoderFile));

    std::vector<float> table(kTokens * kTokens, 0.0f);
    const std::pair<int, int> next[] = {{1, 7}, {7, 8}, {8, 9}, {9, 2}};
    for (const auto& [from, to] : next) table[static_cast<std::size_t>(from * kTokens + to)] = 1.0f;
    W decoder;
    decoder.input("decoder_input_ids", "int32", {1, -1})
        .input("encoder_hidden_states", "fp32", {1, -1})
        .input("position_ids", "int32", {1, -1})
        .input("causal_mask", "fp32", {1, -1, -1});
    decoder.weight("table", "fp32", {kTokens, kTokens}, table);
    decoder.op("logits", W::type("fp32", {1, -1, kTokens}), "gather",
               {{"x", "table"}, {"indices", "decoder_input_ids"}, {"axis", W::int32(0)}});
    decoder.output("logits").write(folder / std::string(ModelNames::G2P::decoderFile));
}

// The pair's "g2p_vocab.json".
inline constexpr const char* kG2PPairVocabulary = R"({
        "grapheme_to_id": {"c": 4, "a": 5, "t": 6},
        "id_to_phoneme": {"7": "k", "8": "æ", "9": "t"},
        "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";

}  // namespace sonaveil::ttstest
