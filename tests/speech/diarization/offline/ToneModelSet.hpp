#pragma once
// A tiny offline diarizer model set on disk that our model runtime runs, for the tones of
// OnlineModels.hpp. Every frame of 1600 samples (a tenth of a second, a whole number of periods
// of both tones) is projected on a sine and a cosine of each tone; the squares summed per tone
// are the tone energies (an amplitude a gives a², whatever the phase).
// - Segmentation: tone A is local speaker 0 (class 1), tone B local speaker 1 (class 2), a frame
//   with neither is silence (class 0).
// - FBank: the energies themselves.
// - Embedding: the weighted mean of the energies, spread over 256 values (four times tone A's on
//   the even ones, tone B's on the odd ones).
// - PldaRho: linear; rho j = 3 × (value 2j ± value 2j+1), the sign flipping at j = 64, so the two
//   tones agree in half the values.
// With "plda-parameters.json" (psi of 128 ones) beside them, as the hub serves the set.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "diarization/OnlineModels.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace sonaveil::testing {

namespace tonemodels {

using platform::ml::testing::ModelWriter;

constexpr std::int64_t windowSamples = 160000;  // the diarizer's 10 s window at 16 kHz
constexpr std::int64_t toneFrameSamples = 1600;
constexpr std::int64_t toneFrames = windowSamples / toneFrameSamples;
constexpr std::int64_t classCount = 7;

// Appends the statements that turn `audio` ([n, 1, 160000]) into `energies` ([n, 100, 2]).
inline void toneEnergies(ModelWriter& w, const std::string& audio, const std::string& energies) {
    std::vector<float> basis;
    for (const double frequency : {toneA, toneB}) {
        for (const bool sine : {true, false}) {
            for (std::int64_t i = 0; i < toneFrameSamples; ++i) {
                const double phase =
                    2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16000.0;
                basis.push_back(static_cast<float>((sine ? std::sin(phase) : std::cos(phase)) *
                                                   2.0 / static_cast<double>(toneFrameSamples)));
            }
        }
    }
    w.weight("tone_basis", "fp32", {4, toneFrameSamples}, basis);
    w.weight("tone_sums", "fp32", {2, 4}, {1, 1, 0, 0, 0, 0, 1, 1});
    w.op("frames", ModelWriter::type("fp32", {-1, toneFrames, toneFrameSamples}), "reshape",
         {{"x", audio}, {"shape", ModelWriter::ints({-1, toneFrames, toneFrameSamples})}});
    w.op("projections", ModelWriter::type("fp32", {-1, toneFrames, 4}), "linear",
         {{"x", "frames"}, {"weight", "tone_basis"}});
    w.op("squares", ModelWriter::type("fp32", {-1, toneFrames, 4}), "mul",
         {{"x", "projections"}, {"y", "projections"}});
    w.op(energies, ModelWriter::type("fp32", {-1, toneFrames, 2}), "linear",
         {{"x", "squares"}, {"weight", "tone_sums"}});
}

inline void writeSegmentation(const std::filesystem::path& folder) {
    ModelWriter w;
    w.input("audio", "fp32", {-1, 1, windowSamples});
    toneEnergies(w, "audio", "energies");
    // Energy 0.05 (amplitude about 0.22 over a whole frame) is where a tone outscores silence.
    std::vector<float> scale(classCount * 2, 0.0f);
    scale[1 * 2 + 0] = 40.0f;
    scale[2 * 2 + 1] = 40.0f;
    w.weight("class_scale", "fp32", {classCount, 2}, scale);
    w.weight("class_bias", "fp32", {classCount}, {2, 0, 0, -10, -10, -10, -10});
    w.op("segments", ModelWriter::type("fp32", {-1, toneFrames, classCount}), "linear",
         {{"x", "energies"}, {"weight", "class_scale"}, {"bias", "class_bias"}});
    w.output("segments");
    w.write(folder);
}

inline void writeFbank(const std::filesystem::path& folder) {
    ModelWriter w;
    w.input("audio", "fp32", {1, 1, windowSamples});
    toneEnergies(w, "audio", "fbank_features");
    w.output("fbank_features");
    w.write(folder);
}

inline void writeEmbedding(const std::filesystem::path& folder) {
    ModelWriter w;
    w.input("fbank_features", "fp32", {1, toneFrames, 2});
    w.input("weights", "fp32", {1, toneFrames});
    w.weight("frame_ones", "fp32", {1, toneFrames}, std::vector<float>(toneFrames, 1.0f));
    std::vector<float> spread(256 * 2, 0.0f);
    for (std::size_t j = 0; j < 256; ++j) spread[j * 2 + j % 2] = 4.0f;
    w.weight("spread", "fp32", {256, 2}, spread);
    w.op("mask", ModelWriter::type("fp32", {1, 1, toneFrames}), "reshape",
         {{"x", "weights"}, {"shape", ModelWriter::ints({1, 1, toneFrames})}});
    w.op("weighted", ModelWriter::type("fp32", {1, 1, 2}), "matmul",
         {{"x", "mask"}, {"y", "fbank_features"}});
    w.op("weighted_rows", ModelWriter::type("fp32", {1, 2}), "reshape",
         {{"x", "weighted"}, {"shape", ModelWriter::ints({1, 2})}});
    w.op("total", ModelWriter::type("fp32", {1, 1}), "linear",
         {{"x", "weights"}, {"weight", "frame_ones"}});
    w.op("mean", ModelWriter::type("fp32", {1, 2}), "real_div",
         {{"x", "weighted_rows"}, {"y", "total"}});
    w.op("embedding", ModelWriter::type("fp32", {1, 256}), "linear",
         {{"x", "mean"}, {"weight", "spread"}});
    w.output("embedding");
    w.write(folder);
}

inline void writePldaRho(const std::filesystem::path& folder) {
    ModelWriter w;
    w.input("embeddings", "fp32", {-1, 256});
    std::vector<float> map(128 * 256, 0.0f);
    for (std::size_t j = 0; j < 128; ++j) {
        map[j * 256 + 2 * j] = 3.0f;
        map[j * 256 + 2 * j + 1] = j < 64 ? 3.0f : -3.0f;
    }
    w.weight("rho_map", "fp32", {128, 256}, map);
    w.op("rho", ModelWriter::type("fp32", {-1, 128}), "linear",
         {{"x", "embeddings"}, {"weight", "rho_map"}});
    w.output("rho");
    w.write(folder);
}

}  // namespace tonemodels

// A "plda-parameters.json" whose psi holds these values (float32 bytes in Base64).
inline std::string pldaParameters(const std::vector<float>& psi) {
    std::string bytes(psi.size() * sizeof(float), '\0');
    if (!psi.empty()) std::memcpy(bytes.data(), psi.data(), bytes.size());
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto b = [&](std::size_t k) {
            return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
        };
        const unsigned group = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        base64 += alphabet[(group >> 18) & 63];
        base64 += alphabet[(group >> 12) & 63];
        base64 += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        base64 += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}})";
}

// Writes the four model folders and the PLDA parameters into `folder`, as the repository holds
// them.
inline void writeToneModelSet(const std::filesystem::path& folder) {
    tonemodels::writeSegmentation(folder / "Segmentation.mlmodelc");
    tonemodels::writeFbank(folder / "FBank.mlmodelc");
    tonemodels::writeEmbedding(folder / "Embedding.mlmodelc");
    tonemodels::writePldaRho(folder / "PldaRho.mlmodelc");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plda-parameters.json", std::ios::binary)
        << pldaParameters(std::vector<float>(128, 1.0f));
}

}  // namespace sonaveil::testing
