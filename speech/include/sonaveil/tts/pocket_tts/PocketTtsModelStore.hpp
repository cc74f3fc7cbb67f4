#pragma once
// What one PocketTTS engine loads from disk: the four step models of a language pack with their
// discovered keys and the pack's constants, the voices asked for so far and, for cloning, the
// Mimi encoder. Models leave the store as shared pointers; nothing is downloaded or predicted
// under its lock. Loads, voice fetches and the encoder load of one store run one at a time, so a
// caller that waited finds the other's result.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsLayerKeys.hpp"

namespace sonaveil {

class PocketTtsModelStore {
  public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using ModelLoader = std::function<ModelPtr(const std::filesystem::path& folder,
                                               const platform::ml::ModelConfiguration&)>;

    // `directory`: the base folder; none uses the synthesis cache folder. `loader` defaults to
    // Model::load.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, ModelLoader loader = {});
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    // Fetches the pack when needed, then loads models, keys and constants, which are kept only
    // when every one of them succeeded (a failure leaves the store to load again).
    void loadIfNeeded();

    // PocketTTSError::modelNotFound with the item's message when it is missing.
    ModelPtr condStep() const;
    ModelPtr flowlmStep() const;
    ModelPtr flowDecoder() const;
    ModelPtr mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condKeys() const;
    PocketTtsLayerKeys flowlmKeys() const;
    PocketTtsMimiKeys mimiKeys() const;
    std::filesystem::path repositoryDirectory() const;
    ModelPtr mimiEncoder() const;

    // Everything a synthesis needs, read in one turn; the first missing item (models, then keys,
    // then the language folder, then the constants) decides the error.
    struct Snapshot {
        ModelPtr condStep, flowlmStep, flowDecoder, mimiDecoder;
        PocketTtsLayerKeys condKeys, flowlmKeys;
        PocketTtsMimiKeys mimiKeys;
        std::filesystem::path languageRoot;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
    };
    Snapshot snapshot() const;

    // The voice, fetched and loaded once per name and then shared.
    std::shared_ptr<const PocketTtsVoiceData> voiceData(std::string_view name);

    void loadMimiEncoderIfNeeded();
    // Whether the encoder's folder is on disk beside the loaded pack (not whether it is loaded).
    bool isMimiEncoderAvailable() const;

    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }

  private:
    template <class T>
    T required(const T PocketTtsModelStore::*field, const char* message) const;

    AppLogger logger_{"com.sonaveil.tts", "PocketTtsModelStore"};
    PocketTtsLanguage language_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsPrecision precision_;
    ModelLoader loader_;

    std::mutex operationMutex_;  // loads, voice fetches and the encoder load, one at a time
    mutable std::mutex mutex_;   // the fields below
    ModelPtr condStep_, flowlmStep_, flowDecoder_, mimiDecoder_, mimiEncoder_;
    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>, std::less<>> voiceCache_;
    std::optional<std::filesystem::path> languageRoot_;
    std::optional<PocketTtsLayerKeys> condKeys_, flowlmKeys_;
    std::optional<PocketTtsMimiKeys> mimiKeys_;
};

}  // namespace sonaveil
