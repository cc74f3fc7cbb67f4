/*
 * Builds the error values thrown by this speech code. Each factory fixes a Kind and composes a
 * readable description, which becomes what() through std::runtime_error. It also keeps a short
 * message_ holding the key item, such as a model name, file path, stage name or count as text.
 * Some kinds also set fields on the value after construction: expected_, actual_, count_, cap_, or
 * the wrapped exception in underlying_.
 */
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

#include <utility>

namespace sonaveil {

namespace {

// Rethrows the stored exception only to read its what(). A null pointer, or a thrown value not
// derived from std::exception, yields "unknown error".
std::string ravareUnderlyingText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

RavareDerIduzi::RavareDerIduzi(Kind kind, const std::string& description, std::string message)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

// message_ holds the model item the caller passed, while the description also tells the reader to
// call initialize() first.
RavareDerIduzi RavareDerIduzi::modelNotLoaded(std::string item) {
    const std::string description =
        "DedaduRav model '" + item + "' not loaded. Call initialize() first.";
    return RavareDerIduzi(Kind::modelNotLoaded, description, std::move(item));
}

RavareDerIduzi RavareDerIduzi::downloadFailed(std::string message) {
    const std::string description = "DedaduRav download failed: " + message;
    return RavareDerIduzi(Kind::downloadFailed, description, std::move(message));
}

RavareDerIduzi RavareDerIduzi::vocabMissing(const std::filesystem::path& file) {
    return RavareDerIduzi(Kind::vocabMissing,
                          "DedaduRav vocab.json not found at " + file.string() + ".",
                          file.string());
}

// message_ keeps the file path, while the parser's message goes into expected_ as well as into the
// description.
RavareDerIduzi RavareDerIduzi::vocabParseFailed(const std::filesystem::path& file,
                                                std::string message) {
    RavareDerIduzi error(Kind::vocabParseFailed,
                         "DedaduRav vocab.json at " + file.string() + " is malformed: " + message,
                         file.string());
    error.expected_ = std::move(message);
    return error;
}

RavareDerIduzi RavareDerIduzi::voicePackMissing(const std::filesystem::path& file) {
    return RavareDerIduzi(Kind::voicePackMissing,
                          "DedaduRav voice pack not found at " + file.string() + ".",
                          file.string());
}

RavareDerIduzi RavareDerIduzi::invalidVoicePack(std::string message) {
    const std::string description = "DedaduRav voice pack is invalid: " + message;
    return RavareDerIduzi(Kind::invalidVoicePack, description, std::move(message));
}

// count_ keeps the count as a number, beside its text form in message_.
RavareDerIduzi RavareDerIduzi::phonemeSequenceTooLong(std::int64_t count) {
    RavareDerIduzi error(
        Kind::phonemeSequenceTooLong,
        "DedaduRav phoneme sequence has " + std::to_string(count) + " characters (max 510).",
        std::to_string(count));
    error.count_ = count;
    return error;
}

RavareDerIduzi RavareDerIduzi::inputProcessingFailed(std::string message) {
    const std::string description = "DedaduRav input processing failed: " + message;
    return RavareDerIduzi(Kind::inputProcessingFailed, description, std::move(message));
}

// message_ holds the frame count as text, and count_ and cap_ keep both numbers for callers.
RavareDerIduzi RavareDerIduzi::acousticFramesExceedCap(std::int64_t frames, std::int64_t cap) {
    RavareDerIduzi error(Kind::acousticFramesExceedCap,
                         "DedaduRav PostAlbert produced T_a=" + std::to_string(frames) +
                             " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input.",
                         std::to_string(frames));
    error.count_ = frames;
    error.cap_ = cap;
    return error;
}

// The description embeds the underlying error's text at creation time, and underlying_ keeps the
// exception itself so callers can still reach it.
RavareDerIduzi RavareDerIduzi::predictionFailed(std::string stage, std::exception_ptr underlying) {
    const std::string description =
        "DedaduRav stage '" + stage + "' failed: " + ravareUnderlyingText(underlying);
    RavareDerIduzi error(Kind::predictionFailed, description, std::move(stage));
    error.underlying_ = std::move(underlying);
    return error;
}

// message_ is the stage name, and expected_ and actual_ hold the two compared descriptions.
RavareDerIduzi RavareDerIduzi::unexpectedOutputShape(std::string stage, std::string expected,
                                                     std::string actual) {
    const std::string description = "DedaduRav stage '" + stage +
                                    "' returned unexpected shape (expected " + expected + ", got " +
                                    actual + ").";
    RavareDerIduzi error(Kind::unexpectedOutputShape, description, std::move(stage));
    error.expected_ = std::move(expected);
    error.actual_ = std::move(actual);
    return error;
}

RavareDerIduzi RavareDerIduzi::audioConversionFailed(std::string message) {
    const std::string description = "DedaduRav audio conversion failed: " + message;
    return RavareDerIduzi(Kind::audioConversionFailed, description, std::move(message));
}

}  // namespace sonaveil
