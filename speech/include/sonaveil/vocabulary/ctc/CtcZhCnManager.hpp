#pragma once
// Mandarin speech to text with the Parakeet CTC zh-CN models: at most maxAudioSamples samples
// (15 s) per call go through the preprocessor, encoder and CTC decoder, and the frame logits are
// decoded greedily. The models never change after construction, so calls may overlap.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "ml/MultiArray.hpp"
#include "sonaveil/vocabulary/ctc/CtcZhCnConfig.hpp"
#include "sonaveil/vocabulary/ctc/ParakeetLanguageModels.hpp"

namespace sonaveil {

class CtcZhCnManager {
  public:
    using Models = ParakeetLanguageModels<CtcZhCnConfig>;

    // Fetches the set into the default folder when missing, loads it and makes a manager for
    // 15 s at 16 kHz.
    static std::unique_ptr<CtcZhCnManager> load(
        bool useInt8Encoder = true,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    explicit CtcZhCnManager(Models models, int maxAudioSamples = 240000, int sampleRate = 16000);
    virtual ~CtcZhCnManager() = default;

    const Models& models() const noexcept { return models_; }
    int maxAudioSamples() const noexcept { return maxAudioSamples_; }
    int sampleRate() const noexcept { return sampleRate_; }

    // audioLength (default: the sample count) is the valid length handed to the preprocessor.
    virtual std::string transcribe(std::span<const float> audio,
                                   std::optional<int> audioLength = std::nullopt);
    virtual std::string transcribe(const std::filesystem::path& audioURL);

    struct MelFeatures {
        platform::ml::MultiArray mel;
        platform::ml::MultiArray melLength;
    };
    // audio holds exactly maxAudioSamples samples.
    virtual MelFeatures runPreprocessor(std::span<const float> audio, int audioLength);
    virtual platform::ml::MultiArray runEncoder(const platform::ml::MultiArray& mel,
                                                const platform::ml::MultiArray& melLength);
    virtual platform::ml::MultiArray runDecoder(const platform::ml::MultiArray& encoderOutput);
    virtual std::string greedyDecode(const platform::ml::MultiArray& logits);

  private:
    std::string transcribeFitted(std::span<const float> audio, int audioLength);

    Models models_;
    int maxAudioSamples_;
    int sampleRate_;
};

}  // namespace sonaveil
