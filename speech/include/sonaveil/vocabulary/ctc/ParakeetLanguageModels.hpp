#pragma once
// A Parakeet CTC model set (preprocessor, encoder, CTC decoder, optional joint, vocabulary) in
// one folder of a model repository: what a set is made of comes from a description type, the
// finding, fetching and loading is written once. Every file of a set lives in the repository's
// own folder beside the folder a caller names (the named folder itself when it carries the
// repository's folder name).
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

// What a description type provides, as static members.
template <class T>
concept ParakeetLanguageModelConfig = requires {
    { T::blankId } -> std::convertible_to<int>;
    { T::repo } -> std::convertible_to<Repo>;
    { T::displayName } -> std::convertible_to<std::string_view>;
    { T::logCategory } -> std::convertible_to<std::string_view>;
    { T::preprocessorFileName } -> std::convertible_to<std::string_view>;
    { T::encoderFileName } -> std::convertible_to<std::string_view>;
    { T::decoderFileName } -> std::convertible_to<std::string_view>;
    { T::vocabularyFileName } -> std::convertible_to<std::string_view>;
    { T::jointFileName } -> std::convertible_to<std::optional<std::string_view>>;
    { T::hasEncoderVariants } -> std::convertible_to<bool>;
    { T::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string_view>>;
};

// The description of a model set at run time, so the loader is compiled once.
struct ParakeetModelSetDescription {
    int blankId = 0;
    Repo repo{};
    std::string displayName;
    std::string logCategory;
    std::string preprocessorFileName;
    std::string encoderFileName;
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool hasEncoderVariants = false;
    std::optional<std::string> fp32EncoderFileName;

    template <ParakeetLanguageModelConfig C>
    static ParakeetModelSetDescription of() {
        auto text = [](std::optional<std::string_view> v) {
            return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        };
        return {C::blankId,
                C::repo,
                std::string(C::displayName),
                std::string(C::logCategory),
                std::string(C::preprocessorFileName),
                std::string(C::encoderFileName),
                std::string(C::decoderFileName),
                std::string(C::vocabularyFileName),
                text(C::jointFileName),
                C::hasEncoderVariants,
                text(C::fp32EncoderFileName)};
    }

    // The encoder folder to load for the caller's choice.
    std::string encoderFor(bool useInt8Encoder) const;
    // "int8", "fp32" or "default", as the load log names the encoder.
    std::string encoderDescription(bool useInt8Encoder) const;
};

// The loaded set; copies share the models.
struct ParakeetModelSet {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<int, std::string>;

    ModelPtr preprocessor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;  // present exactly when the set has a joint
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    int blankId = 0;
};

namespace parakeet_ctc {

// The folder every file of the set lives in: the repository's folder beside `folder` (a trailing
// separator ignored).
std::filesystem::path modelFolder(const ParakeetModelSetDescription& set,
                                  const std::filesystem::path& folder);
ParakeetModelSet load(const ParakeetModelSetDescription& set, const std::filesystem::path& folder,
                      bool useInt8Encoder,
                      const std::optional<platform::ml::ModelConfiguration>& configuration,
                      const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop);
std::filesystem::path download(const ParakeetModelSetDescription& set,
                               const std::optional<std::filesystem::path>& folder,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const DownloadUtils::ProgressHandler& progressHandler,
                               std::stop_token stop);
bool modelsExist(const ParakeetModelSetDescription& set, const std::filesystem::path& folder);
std::filesystem::path defaultCacheDirectory(const ParakeetModelSetDescription& set);
platform::ml::ModelConfiguration defaultConfiguration();
ParakeetModelSet::Vocabulary loadVocabulary(const ParakeetModelSetDescription& set,
                                            const std::filesystem::path& folder);

}  // namespace parakeet_ctc

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetModelSet {
    static ParakeetModelSetDescription description() {
        return ParakeetModelSetDescription::of<Config>();
    }

    // Loads the set; files missing from its folder are fetched, and a folder that is missing or
    // damaged is deleted and fetched once more.
    static ParakeetLanguageModels load(
        const std::filesystem::path& folder, bool useInt8Encoder = true,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {}) {
        return ParakeetLanguageModels(parakeet_ctc::load(description(), folder, useInt8Encoder,
                                                         configuration, progressHandler, stop));
    }
    // Makes sure the set is on disk (fetching it when not, loading each model once as a check)
    // and returns the folder that holds it.
    static std::filesystem::path download(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        bool useInt8Encoder = true, bool downloadBothEncoders = false, bool force = false,
        const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {}) {
        return parakeet_ctc::download(description(), folder, useInt8Encoder, downloadBothEncoders,
                                      force, progressHandler, stop);
    }
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        bool useInt8Encoder = true,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {}) {
        const auto target = download(folder, useInt8Encoder, false, false, progressHandler, stop);
        return load(target, useInt8Encoder, configuration, progressHandler, stop);
    }
    static bool modelsExist(const std::filesystem::path& folder) {
        return parakeet_ctc::modelsExist(description(), folder);
    }
    static std::filesystem::path defaultCacheDirectory() {
        return parakeet_ctc::defaultCacheDirectory(description());
    }
    static platform::ml::ModelConfiguration defaultConfiguration() {
        return parakeet_ctc::defaultConfiguration();
    }
    static Vocabulary loadVocabulary(const std::filesystem::path& folder) {
        return parakeet_ctc::loadVocabulary(description(), folder);
    }

    ParakeetLanguageModels() = default;
    explicit ParakeetLanguageModels(ParakeetModelSet set) : ParakeetModelSet(std::move(set)) {}
};

}  // namespace sonaveil
