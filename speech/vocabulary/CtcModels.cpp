/*
 * Finds, downloads and loads the two CTC models (the mel-spectrogram model and the audio encoder)
 * together with their JSON token vocabulary. download turns a target directory into the repository
 * folder beside it and skips the fetch when all three files are there, unless forced. Otherwise it
 * fetches each model, then the vocabulary if it is absent. load then opens both models through the
 * cache-recovering loader and reads the vocabulary from that same folder, so the two must agree on
 * modelFolder. downloadAndLoad chains the two, loadDirect reads compiled models straight from a
 * given folder, and every load uses the cpuAndNeuralEngine configuration.
 */
#include "sonaveil/vocabulary/CtcModels.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/HubFiles.hpp"
#include "foundation/NumberText.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

// A function-local static builds the logger on first use, so no static-initialization order across
// files matters.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

const std::string melFile(ModelNames::CTC::melSpectrogramFile);
const std::string encoderFile(ModelNames::CTC::audioEncoderFile);
const std::string vocabularyFile(ModelNames::CTC::vocabularyFile);

// Values outside 0 through cpuAndNeuralEngine report "unknown" and are never passed to
// computeUnitsName.
std::string unitsName(ComputeUnits units) {
    const int raw = static_cast<int>(units);
    if (raw < 0 || raw > static_cast<int>(ComputeUnits::cpuAndNeuralEngine)) return "unknown";
    return std::string(platform::ml::computeUnitsName(units));
}

std::string display(CtcModelVariant variant) { return std::string(displayName(variant)); }

}  // namespace

ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

// The error_code overloads make an unreadable path count as missing instead of throwing; ec is
// shared across the calls, so only the combined boolean result is meaningful.
bool CtcModels::modelsExist(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / melFile, ec) && fs::exists(folder / encoderFile, ec) &&
           fs::exists(folder / vocabularyFile, ec);
}

fs::path CtcModels::modelFolder(const fs::path& directory, CtcModelVariant variant) {
    // The repository loader always works in <parent>/<repository folder>; presence checks,
    // the vocabulary and the returned folder use that same folder.
    return hub::repositoryFolderBeside(directory, repo(variant));
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant,
                             bool force, std::stop_token stop) {
    const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
    logger().info("Preparing CTC models (" + display(variant) + ") at: " + target.string());
    // Presence checks and the returned path use the repository folder, while the loaders below are
    // given its parent.
    const fs::path folder = modelFolder(target, variant);
    const fs::path parent = folder.parent_path();

    if (force) {
        // remove_all removes a link itself and never follows it.
        if (hub::existsNoFollow(folder)) fs::remove_all(folder);  // a failure ends the download
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }

    // Each model is fetched in its own call, so a failure or stop during the second leaves the
    // first already on disk.
    for (const std::string& name : {melFile, encoderFile}) {
        DownloadUtils::loadModelsWithCacheRecovery(repo(variant), {name}, parent,
                                                   ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                                                   {}, stop);
    }
    // The loader checks only the model folders: a vocabulary left out by an interrupted fetch
    // would pass as downloaded here and fail every load after it.
    std::error_code ec;
    if (!fs::exists(folder / vocabularyFile, ec)) {
        DownloadUtils::downloadRepo(repo(variant), parent, std::nullopt, {vocabularyFile}, {},
                                    stop);
    }
    logger().info("Successfully downloaded CTC models (" + display(variant) + ")");
    return folder;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant,
                          std::stop_token stop) {
    logger().info("Loading CTC models (" + display(variant) + ") from: " + directory.string());
    const fs::path folder = modelFolder(directory, variant);
    const ModelConfiguration configuration = defaultConfiguration();
    auto loaded = DownloadUtils::loadModelsWithCacheRecovery(
        repo(variant), {melFile, encoderFile}, folder.parent_path(), configuration.computeUnits,
        std::nullopt, {}, stop);
    const auto mel = loaded.find(melFile);
    const auto encoder = loaded.find(encoderFile);
    // A missing map entry and a null model both end up as the same loading error.
    if (mel == loaded.end() || encoder == loaded.end() || !mel->second || !encoder->second) {
        throw AsrModelsError::loadingFailed(
            "Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    Vocabulary vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + display(variant) + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

// Loads '<name>.mlmodelc' from the given folder without any repository lookup. A missing file
// throws modelNotFound, and a direct load that throws falls back to compiling the file and loading
// the result.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const ModelConfiguration configuration = defaultConfiguration();
    auto loadOne = [&](const std::string& name) {
        const fs::path file = folder / (name + ".mlmodelc");
        std::error_code ec;
        if (!fs::exists(file, ec)) throw AsrModelsError::modelNotFound(name, file);
        try {
            auto model = Model::load(file, configuration);
            logger().info("Loaded " + name + " directly from: " + file.string());
            return model;
        } catch (const std::exception&) {
            logger().info("Direct load failed, attempting compilation...");
        }
        // A compiled folder is no model package: compiling it ends the load with a clear error.
        return Model::load(Model::compileModel(file), configuration);
    };
    ModelPtr mel = loadOne(std::string(ModelNames::CTC::melSpectrogram));
    ModelPtr encoder = loadOne(std::string(ModelNames::CTC::audioEncoder));
    logger().info("CTC models loaded with computeUnits: " + unitsName(configuration.computeUnits));
    Vocabulary vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary),
                     variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     CtcModelVariant variant, std::stop_token stop) {
    return load(download(directory, variant, false, stop), variant, stop);
}

// Accepts only a JSON object whose values are all strings. Keys that parse as decimal ints become
// token ids, and other keys are dropped. Any other shape gives an empty vocabulary without an
// error. Example: {"0":"a","1":"b","x":"c"} yields {0:"a", 1:"b"}.
CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / vocabularyFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) throw AsrModelsError::modelNotFound(vocabularyFile, file);
    const nlohmann::json json = platform::json::parse(vocabulary::readFileText(file));
    Vocabulary vocabulary;
    if (json.is_object()) {
        // Iterating an object visits its values, so a single non-string value rejects the whole
        // file rather than just that entry.
        const bool allTexts = std::all_of(json.begin(), json.end(),
                                          [](const nlohmann::json& v) { return v.is_string(); });
        if (allTexts) {
            for (const auto& [key, value] : json.items()) {
                if (const auto id = detail::parseDecimalInt(key))
                    vocabulary[*id] = value.get<std::string>();
            }
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) +
                  " tokens from " + file.string());
    return vocabulary;
}

}  // namespace sonaveil
