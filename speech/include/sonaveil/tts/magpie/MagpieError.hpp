#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the Magpie synthesis engine; what() is the user-readable description.
class MagpieError : public std::runtime_error {
  public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };

    static MagpieError modelFileNotFound(std::string path);
    // A model that exists but cannot be loaded: its name and the cause.
    static MagpieError corruptedModel(std::string model, std::string cause);
    static MagpieError downloadFailed(std::string text);
    static MagpieError invalidConstants(std::string text);
    static MagpieError unsupportedLanguage(std::string code);
    static MagpieError tokenizerDataMissing(std::string language, std::string detail);
    static MagpieError textTooLong(std::int64_t tokens, std::int64_t limit);
    // A constant tensor file the engine cannot use: its name and why.
    static MagpieError invalidNpyFile(std::string name, std::string reason);
    static MagpieError inferenceFailed(std::string stage, std::string message);
    static MagpieError invalidSpeakerIndex(std::int64_t index);
    static MagpieError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The first text value of the case (path, model, language, stage, file name...).
    const std::string& name() const noexcept { return name_; }
    // The second text value (cause, detail, reason, message).
    const std::string& reason() const noexcept { return reason_; }
    // The integer values: tokens and limit of textTooLong, the index of invalidSpeakerIndex.
    std::int64_t value() const noexcept { return value_; }
    std::int64_t limit() const noexcept { return limit_; }

  private:
    MagpieError(Kind kind, const std::string& description, std::string name = {},
                std::string reason = {}, std::int64_t value = 0, std::int64_t limit = 0);

    Kind kind_;
    std::string name_;
    std::string reason_;
    std::int64_t value_;
    std::int64_t limit_;
};

}  // namespace sonaveil
