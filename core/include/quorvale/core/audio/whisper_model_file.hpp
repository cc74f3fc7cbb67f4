#pragma once
// The check of a ggml Whisper model file before whisper.cpp reads it. whisper.cpp's loader
// trusts every field after the file's magic: a wrong count or type aborts, crashes or hangs the
// process, and a file cut short loads with weights that were never read. The check reads the
// whole layout (header, mel filters, vocabulary, every tensor header), then the stored values
// once: a NaN or an infinity among them would make every decode run to its limits for nothing.
// A file it accepts loads and decodes.
#include <cstdint>
#include <string>
#include <utility>

#include "quorvale/core/error.hpp"

namespace quorvale::core {

// The header of a model file, as whisper.cpp reads it.
struct WhisperModelHeader {
    std::int32_t n_vocab = 0;
    std::int32_t n_audio_ctx = 0;
    std::int32_t n_audio_state = 0;
    std::int32_t n_audio_head = 0;
    std::int32_t n_audio_layer = 0;
    std::int32_t n_text_ctx = 0;
    std::int32_t n_text_state = 0;
    std::int32_t n_text_head = 0;
    std::int32_t n_text_layer = 0;
    std::int32_t n_mels = 0;
    // The weight type as stored: a ggml_ftype plus 1000 times the quantization version.
    std::int32_t ftype = 0;

    bool operator==(const WhisperModelHeader&) const = default;
};

// What the check throws: a CoreError, ModelLoadFailed naming the first problem and where it
// lies (e.g. "the file ends inside tensor decoder.blocks.0.mlp.0.weight"), IoError when the
// file cannot be read.
class WhisperModelFileError : public CoreError {
  public:
    WhisperModelFileError(Kind kind, std::string message, bool ggmlFile)
        : CoreError(kind, std::move(message)), ggmlFile_(ggmlFile) {}
    // Whether the file starts with the ggml magic: a damaged model rather than no model at all
    // (something else, too short, or not even readable as far as its first bytes).
    bool isGgmlFile() const noexcept { return ggmlFile_; }

  private:
    bool ggmlFile_;
};

// Checks the model file open on `fd` from its first byte, with positioned reads (the
// descriptor's offset is left where it was). Returns the header of a sound file; throws
// WhisperModelFileError.
WhisperModelHeader check_whisper_model_file(int fd);

// The same for the file at `path`, opened for the check alone. Only a regular file passes.
WhisperModelHeader check_whisper_model_file(const std::string& path);

}  // namespace quorvale::core
