#pragma once

// Tiny Whisper models for tests that run the real whisper.cpp path.

#include <whisper.h>

#include <filesystem>
#include <string>

#include "test_model/TinyWhisperModel.hpp"

namespace parlowen::testsupport {

using testmodel::ModelOutput;
using testmodel::TinyWhisperOptions;

// Writes a tiny model into `dir` (created when missing) and returns its path. The default
// options give a random English-only model; set `output` to EndOfText for a model whose
// transcriptions end at once with no text, or to Word for one that always reads `word`.
inline std::filesystem::path makeTinyWhisperModel(
    const std::filesystem::path& dir, const TinyWhisperOptions& options = {},
    const std::string& fileName = "ggml-tiny-test.bin") {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / fileName;
    testmodel::writeTinyWhisperModel(path, options);
    return path;
}

// A sound model of at least `bytes` bytes, for transfers where the length matters more than
// the model: the token embedding (two bytes per value, 51864 rows) grows with the state width,
// and most of the vocabulary is left for whisper.cpp to name.
inline std::filesystem::path makeTinyWhisperModelOfSize(const std::filesystem::path& dir,
                                                        std::size_t bytes,
                                                        const std::string& fileName) {
    TinyWhisperOptions options;
    options.nState = static_cast<std::int32_t>(bytes / (2 * testmodel::kEnglishVocabSize) + 1);
    options.nHead = 1;
    options.nAudioCtx = 64;
    options.vocabTokens = 128;
    return makeTinyWhisperModel(dir, options, fileName);
}

// whisper.cpp prints every load and decode step to stderr; tests that need not read it can
// switch it off (process-wide, until set again).
inline void silenceWhisperLogs() {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace parlowen::testsupport
