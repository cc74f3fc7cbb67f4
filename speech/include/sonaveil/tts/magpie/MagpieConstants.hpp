/*
 * Every key of MagpieModelConfig starts from the matching number here, so a "constants.json" that
 * lacks a key falls back to these values. The sampling defaults, forbidden tokens and file names
 * are fixed and not read from that file.
 */
#pragma once
// The Magpie engine's fixed numbers, default sampling settings and file names.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonaveil::MagpieConstants {

inline constexpr std::int64_t sampleRate = 22050;
// At 22050 Hz a block of 1024 samples lasts about 46.4 ms.
inline constexpr std::int64_t samplesPerCodeFrame = 1024;
inline constexpr float peakNormalizeTarget = 0.9f;

// Model-configuration defaults: what every key that "constants.json" lacks takes.
inline constexpr std::int64_t dModel = 768;
inline constexpr std::int64_t numDecoderLayers = 12;
inline constexpr std::int64_t numHeads = 12;
// 12 heads × 64 = 768, the same as dModel. One cache tensor then holds 512 × 12 × 64 = 393216
// elements, well under MagpieModelConfig::maxCacheElements (4194304).
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t numCodebooks = 8;
inline constexpr std::int64_t numCodesPerCodebook = 2024;
// Stays within MagpieModelConfig::maxCacheLengthLimit (2048), below which float16 cache positions
// count whole numbers exactly.
inline constexpr std::int64_t maxCacheLength = 512;
inline constexpr std::int64_t maxTextLength = 256;
// Both ids lie among the top eight ids (2016..2023) of each codebook's 2024. forbiddenAudioTokens
// blocks all of those but 2017, so the EOS id can still be sampled.
inline constexpr std::int32_t audioBosId = 2016;
inline constexpr std::int32_t audioEosId = 2017;
// Each of the five speaker embeddings then holds 110 × 768 = 84480 values.
inline constexpr std::int64_t speakerContextLength = 110;

inline constexpr std::int64_t numSpeakers = 5;
inline constexpr std::int64_t nanocodecDefaultFrames = 256;
// The row count of inProjWeight [256, dModel]. saQkvWeight [768, 256] stacks three blocks of this
// width.
inline constexpr std::int64_t localTransformerDim = 256;
inline constexpr std::int64_t localTransformerFfnDim = 1024;
inline constexpr std::int64_t localTransformerMaxPositions = 10;

// 500 steps × 1024 samples = 512000 samples, about 23.2 s at 22050 Hz.
inline constexpr std::int64_t defaultMaxSteps = 500;
inline constexpr std::int64_t defaultMinFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr std::int64_t defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;

// The BOS id and the six ids after the EOS id: never sampled.
inline constexpr std::array<std::int32_t, 7> forbiddenAudioTokens = {2016, 2018, 2019, 2020,
                                                                     2021, 2022, 2023};

inline constexpr std::string_view repoId = "Veltrion/magpie-tts-multilingual-357m-coreml";

namespace Files {
inline constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view constantsDirectory = "constants";
inline constexpr std::string_view constantsJsonFile = "constants.json";
inline constexpr std::string_view tokenizerMetadataFile = "tokenizer_metadata.json";
inline constexpr std::string_view tokenizerDirectory = "tokenizer";
// "speaker_<index>.npy"
std::string speakerFile(std::int64_t index);
// "audio_embedding_<index>.npy", one per codebook.
std::string audioEmbeddingFile(std::int64_t index);

namespace LocalTransformer {
// MagpieLocalTransformerLoader::load reads the weight files below from this folder, inside the
// folder it is given.
inline constexpr std::string_view localTransformerDirectory = "local_transformer";
inline constexpr std::string_view inProjWeightFile = "in_proj_weight.npy";
inline constexpr std::string_view inProjBiasFile = "in_proj_bias.npy";
inline constexpr std::string_view posEmbFile = "pos_emb.npy";
inline constexpr std::string_view norm1WeightFile = "norm1_weight.npy";
inline constexpr std::string_view norm2WeightFile = "norm2_weight.npy";
inline constexpr std::string_view saQkvWeightFile = "sa_qkv_weight.npy";
inline constexpr std::string_view saOWeightFile = "sa_o_weight.npy";
inline constexpr std::string_view ffnConv1WeightFile = "ffn_conv1_weight.npy";
inline constexpr std::string_view ffnConv2WeightFile = "ffn_conv2_weight.npy";
// "out_proj_<codebook>_weight.npy" and "out_proj_<codebook>_bias.npy".
std::string outProjWeightFile(std::int64_t codebook);
std::string outProjBiasFile(std::int64_t codebook);
}  // namespace LocalTransformer
}  // namespace Files

}  // namespace sonaveil::MagpieConstants
