#pragma once
// The two models of a Parakeet CTC repository that keyword spotting runs ("MelSpectrogram" and
// "AudioEncoder") with the CTC vocabulary, and the operations that fetch and load them.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/vocabulary/CtcModelVariant.hpp"

namespace sonaveil {

struct CtcModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<int, std::string>;

    ModelPtr melSpectrogram;
    ModelPtr encoder;
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;  // token id -> token text
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    static platform::ml::ModelConfiguration defaultConfiguration();
    // The variant's folder under the default models folder. Throws std::runtime_error when the
    // user's data folder cannot be determined.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Both model folders and "vocab.json" are in the folder.
    static bool modelsExist(const std::filesystem::path& folder);

    // The folder a download into `directory` fills: the variant's repository folder beside it
    // (the directory itself when it is named after the repository).
    static std::filesystem::path modelFolder(const std::filesystem::path& directory,
                                             CtcModelVariant variant);

    // Makes sure the models and vocabulary are in modelFolder(directory) (default folder when
    // absent), fetching the repository when they are not, and returns that folder. A forced
    // download removes the folder first (a link there is removed, not its target).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force = false,
                                          std::stop_token stop = {});
    // Loads from modelFolder(directory); missing models are fetched, and a missing or damaged
    // model folder is deleted and fetched once more.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant,
                          std::stop_token stop = {});
    // Loads straight from the folder's files, without fetching anything.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     CtcModelVariant variant, std::stop_token stop = {});
    // folder/"vocab.json": an object of decimal id texts to token texts; any other document
    // gives an empty vocabulary.
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonaveil
