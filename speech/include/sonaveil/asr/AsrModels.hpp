#pragma once
// A loaded Parakeet model set, and the static operations that find, fetch and load one.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/asr/AsrModelVersion.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

namespace sonaveil {

class AsrModels {
  public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<int, std::string>;

    // Copies share the model objects.
    AsrModels(ModelPtr encoder, ModelPtr preprocessor, ModelPtr decoder, ModelPtr joint,
              ModelPtr ctcHead, platform::ml::ModelConfiguration configuration,
              Vocabulary vocabulary, AsrModelVersion version);

    const ModelPtr& encoder() const noexcept { return encoder_; }
    const ModelPtr& preprocessor() const noexcept { return preprocessor_; }
    const ModelPtr& decoder() const noexcept { return decoder_; }
    const ModelPtr& joint() const noexcept { return joint_; }
    const ModelPtr& ctcHead() const noexcept { return ctcHead_; }
    const platform::ml::ModelConfiguration& configuration() const noexcept {
        return configuration_;
    }
    const Vocabulary& vocabulary() const noexcept { return *vocabulary_; }
    // The vocabulary as a shared object, for holders that outlive this value.
    const std::shared_ptr<const Vocabulary>& sharedVocabulary() const noexcept {
        return vocabulary_;
    }
    AsrModelVersion version() const noexcept { return version_; }
    bool usesSplitFrontend() const noexcept { return version_ != AsrModelVersion::tdtCtc110m; }

    // The standard four model folders.
    static const std::set<std::string>& requiredModelNames();

    // Whether the version's model folders and vocabulary file are in the version's folder next
    // to directory (the directory itself when it is named after the version). Never fails.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // As above with the version inferred from the path (v3 when nothing matches).
    static bool modelsExist(const std::filesystem::path& directory);

    // The version repository's folder in the default models folder. Throws
    // std::runtime_error when the user's data folder cannot be determined.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    static platform::ml::ModelConfiguration defaultConfiguration();
    // CPU only when the environment holds "CI" (any value).
    static platform::ml::ModelConfiguration optimizedConfiguration(bool allowLowPrecision = true);
    // The hardware gate of the accelerated Parakeet models: it always refuses here, with
    // ASRError unsupportedPlatform. Loading does not ask it; the models run on the CPU.
    static void requirePlatformSupport();

    // Makes sure the version's files are in the target folder, fetching the version's
    // repository from the model hub when they are not, and returns the folder. Each model is
    // loaded once as a check. A triggered stop token ends it with CancellationError.
    static std::filesystem::path download(
        const std::optional<std::filesystem::path>& directory, bool force, AsrModelVersion version,
        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
        const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {});

    // Loads the set from the version's folder next to directory. Missing files are fetched,
    // and a model folder that is missing or damaged is deleted and fetched once more.
    static AsrModels load(
        const std::filesystem::path& directory,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        AsrModelVersion version = AsrModelVersion::v3,
        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
        const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {});
    static AsrModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory,
        const std::optional<platform::ml::ModelConfiguration>& configuration,
        AsrModelVersion version,
        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
        const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {});
    static AsrModels loadFromDefaultDirectory(
        const std::optional<platform::ml::ModelConfiguration>& configuration,
        AsrModelVersion version, const DownloadUtils::ProgressHandler& progress = {},
        std::stop_token stop = {});
    static AsrModels loadV3(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {});

    // Reads the version's vocabulary file next to directory: a JSON array of strings (index =
    // id) or an object of id texts to strings.
    static Vocabulary loadVocabulary(const std::filesystem::path& directory,
                                     AsrModelVersion version);

  private:
    ModelPtr encoder_;
    ModelPtr preprocessor_;
    ModelPtr decoder_;
    ModelPtr joint_;
    ModelPtr ctcHead_;
    platform::ml::ModelConfiguration configuration_;
    std::shared_ptr<const Vocabulary> vocabulary_;
    AsrModelVersion version_;
};

}  // namespace sonaveil
