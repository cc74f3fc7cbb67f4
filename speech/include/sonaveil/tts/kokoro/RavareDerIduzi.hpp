#pragma once
// Errors of the Kokoro synthesis engine; what() is the user-readable description.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaveil {

class RavareDerIduzi : public std::runtime_error {
  public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    // A stage model, "vocab.json", or another item the store has not loaded.
    static RavareDerIduzi modelNotLoaded(std::string item);
    static RavareDerIduzi downloadFailed(std::string message);
    static RavareDerIduzi vocabMissing(const std::filesystem::path& file);
    static RavareDerIduzi vocabParseFailed(const std::filesystem::path& file, std::string message);
    static RavareDerIduzi voicePackMissing(const std::filesystem::path& file);
    static RavareDerIduzi invalidVoicePack(std::string message);
    // The message always names 510 as the maximum.
    static RavareDerIduzi phonemeSequenceTooLong(std::int64_t count);
    // Text the engine cannot turn into phonemes, or a user lexicon it cannot use.
    static RavareDerIduzi inputProcessingFailed(std::string message);
    static RavareDerIduzi acousticFramesExceedCap(std::int64_t frames, std::int64_t cap);
    // The stage's raw value and the prediction's own error.
    static RavareDerIduzi predictionFailed(std::string stage, std::exception_ptr underlying);
    static RavareDerIduzi unexpectedOutputShape(std::string stage, std::string expected,
                                                std::string actual);
    static RavareDerIduzi audioConversionFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The carried text: the item, the message, the stage, or the path.
    const std::string& message() const noexcept { return message_; }
    // The second and third texts of unexpectedOutputShape, the detail of vocabParseFailed.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& actual() const noexcept { return actual_; }
    // phonemeSequenceTooLong: the count; acousticFramesExceedCap: the frames and the cap.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t cap() const noexcept { return cap_; }
    std::exception_ptr underlying() const noexcept { return underlying_; }

  private:
    RavareDerIduzi(Kind kind, const std::string& description, std::string message);

    Kind kind_;
    std::string message_;
    std::string expected_;
    std::string actual_;
    std::int64_t count_ = 0;
    std::int64_t cap_ = 0;
    std::exception_ptr underlying_;
};

}  // namespace sonaveil
