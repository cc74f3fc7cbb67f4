/*
 * Each failure of the Sortformer pipeline carries one Kind plus an optional message, so callers
 * can branch on kind() instead of parsing text. Instances come only from the static factories, one
 * per Kind, because the constructor is private.
 */
#pragma once
// The error of the Sortformer streaming diarizer family; what() is the user-readable text.
#include <stdexcept>
#include <string>

namespace sonaveil {

class SortformerError : public std::runtime_error {
  public:
    // Seven cases take a message through their factory; notInitialized and invalidAudioData carry
    // none.
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(const std::string& message);
    static SortformerError preprocessorFailed(const std::string& message);
    static SortformerError inferenceFailed(const std::string& message);
    static SortformerError invalidState(const std::string& message);
    static SortformerError configurationError(const std::string& message);
    static SortformerError insufficientChunkLength(const std::string& message);
    static SortformerError insufficientPredsLength(const std::string& message);
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();

    Kind kind() const noexcept { return kind_; }
    // The payload of the cases that carry one; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    // Returns what() copied into a std::string.
    std::string errorDescription() const { return what(); }

    // Static, so the text for a kind and message can be built without an instance.
    static std::string description(Kind kind, const std::string& message);

  private:
    // Private, so adding a case means adding both a Kind value and a matching factory.
    SortformerError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

}  // namespace sonaveil
