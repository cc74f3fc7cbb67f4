#pragma once
// The fixed values of the Supertonic-3 engine, its error type and the tensor builders every
// step of the engine shares.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ml/MultiArray.hpp"

namespace sonaveil {

namespace Supertonic3Constants {
inline constexpr std::array<std::string_view, 32> availableLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
inline constexpr int maxTextLength = 128;
inline constexpr std::array<std::string_view, 2> shortChunkLanguages = {"ko", "ja"};
inline constexpr int shortChunkMaxLength = 90;
inline constexpr int defaultChunkMaxLength = 110;
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
inline constexpr int styleTtlLength = 50;
inline constexpr int styleTtlChannels = 256;
inline constexpr int styleDpLength = 8;
inline constexpr int styleDpChannels = 16;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.3f;

bool isAvailableLanguage(std::string_view language) noexcept;
// The longest chunk, in characters, that the language's text is split into.
int chunkMaxLength(std::string_view language) noexcept;
}  // namespace Supertonic3Constants

// Every failure of the engine; what() is the user-readable description.
class Supertonic3Error : public std::runtime_error {
  public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(const std::string& fileName);
    static Supertonic3Error corruptedModel(const std::string& fileName, const std::string& detail);
    static Supertonic3Error downloadFailed(const std::string& detail);
    static Supertonic3Error unsupportedLanguage(const std::string& language);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path,
                                                 const std::string& detail);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& name,
                                                    const std::vector<std::int64_t>& expected,
                                                    const std::vector<std::int64_t>& actual);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& detail);
    static Supertonic3Error configLoadFailed(const std::string& detail);
    static Supertonic3Error textTooLong(std::int64_t length, std::int64_t maximum);
    static Supertonic3Error inferenceFailed(const std::string& model, const std::string& detail);
    static Supertonic3Error invalidTensorShape(const std::string& name,
                                               const std::string& expected,
                                               const std::string& actual);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const noexcept { return kind_; }

  private:
    Supertonic3Error(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// "[1, 50, 256]".
std::string supertonic3ListText(const std::vector<std::int64_t>& values);

namespace Supertonic3MultiArray {
// Dense row-major arrays of the values; an empty shape holds one value. Throw
// Supertonic3Error (invalidTensorShape) when the count does not fit the shape.
platform::ml::MultiArray makeFloat32(const std::vector<float>& values,
                                     const platform::ml::Shape& shape);
platform::ml::MultiArray makeInt32(const std::vector<std::int32_t>& values,
                                   const platform::ml::Shape& shape);
// Every element in row-major order as a float, whatever the element type and layout.
std::vector<float> toFloatArray(const platform::ml::MultiArray& array);
}  // namespace Supertonic3MultiArray

}  // namespace sonaveil
