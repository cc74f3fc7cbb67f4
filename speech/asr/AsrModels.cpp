#include "sonaveil/asr/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "ml/MLError.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

namespace sonaveil {

using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;
namespace fs = std::filesystem;
namespace files = parakeet_files;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

std::string computeUnitsLogName(ComputeUnits units) {
    const int raw = static_cast<int>(units);
    if (raw < 0 || raw > static_cast<int>(ComputeUnits::cpuAndNeuralEngine))
        return "unknown(" + std::to_string(raw) + ")";
    return std::string(platform::ml::computeUnitsName(units));
}

std::optional<std::string> variantOf(AsrModelVersion version, files::EncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(files::toRawValue(precision));
}

using LoadedModels = std::map<std::string, AsrModels::ModelPtr>;

// Loads the named compiled models from root/<repository folder>. This is the one place that
// stands for the repository loader with download and cache recovery: until that exists, files
// must already be on disk, and a missing one is reported as such.
LoadedModels loadParakeetModelFolder(std::string_view repositoryFolder,
                                     const std::vector<std::string>& names, const fs::path& root,
                                     ComputeUnits units,
                                     const std::optional<std::string>& /*variant*/,
                                     const AsrModels::ProgressHandler& /*progress*/) {
    const fs::path folder = root / std::string(repositoryFolder);
    LoadedModels out;
    for (const auto& name : names) {
        const fs::path path = folder / name;
        std::error_code ec;
        if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound(name, path);
        out.emplace(name, platform::ml::Model::load(
                              path, MLModelConfigurationUtils::defaultConfiguration(units)));
    }
    return out;
}

// Stands for fetching a repository from the model hub, which this build cannot do yet.
[[noreturn]] void fetchRepository(AsrModelVersion version, const fs::path& target) {
    throw AsrModelsError::downloadFailed(
        "fetching " + std::string(hubRepositoryName(version)) +
        " from the model hub is not available yet; place the model files in " + target.string());
}

// The standard integer parse of a vocabulary key: an optional sign, then decimal digits only.
std::optional<int> parseTokenId(const std::string& key) {
    std::string_view text = key;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() <= digitsAt || !std::isdigit(static_cast<unsigned char>(text[digitsAt]))) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Built at load; an AsrModelsError when the JSON has neither accepted form.
AsrModels::Vocabulary vocabularyFromJson(const nlohmann::json& json) {
    AsrModels::Vocabulary vocabulary;
    if (json.is_array()) {
        int id = 0;
        for (const auto& element : json) {
            if (!element.is_string())
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            vocabulary[id++] = element.get<std::string>();
        }
        return vocabulary;
    }
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if (!value.is_string())
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
        }
        return vocabulary;
    }
    // A bare scalar at the top level is not a document we read.
    throw nlohmann::json::type_error::create(302, "vocabulary is neither an array nor an object",
                                             nullptr);
}

}  // namespace

AsrModels::AsrModels(ModelPtr encoder, ModelPtr preprocessor, ModelPtr decoder, ModelPtr joint,
                     ModelPtr ctcHead, ModelConfiguration configuration, Vocabulary vocabulary,
                     AsrModelVersion version)
    : encoder_(std::move(encoder)),
      preprocessor_(std::move(preprocessor)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)),
      ctcHead_(std::move(ctcHead)),
      configuration_(configuration),
      vocabulary_(std::make_shared<const Vocabulary>(std::move(vocabulary))),
      version_(version) {}

const std::set<std::string>& AsrModels::requiredModelNames() {
    static const std::set<std::string> names = {
        std::string(files::preprocessor), std::string(files::encoder), std::string(files::decoder),
        std::string(files::joint)};
    return names;
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            EncoderPrecision precision) {
    const fs::path folder = directory.parent_path() / std::string(folderName(version));
    std::error_code ec;
    for (auto name : requiredModelFiles(version, precision)) {
        if (!fs::exists(folder / std::string(name), ec)) return false;
    }
    return fs::exists(folder / std::string(vocabularyFile(version)), ec);
}

bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    AsrModelVersion version = AsrModelVersion::v3;
    for (auto candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                           AsrModelVersion::tdtJa}) {
        if (path.find(folderName(candidate)) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(directory, version, EncoderPrecision::int8);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    const fs::path base =
        platform::paths::dataHome().value_or(platform::paths::temporaryDirectory());
    return base / "Sonaveil" / "Models" / std::string(folderName(version));
}

ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

ModelConfiguration AsrModels::optimizedConfiguration(bool allowLowPrecision) {
    ModelConfiguration configuration;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
    return configuration;
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version, EncoderPrecision precision,
                             const ProgressHandler& progress) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::downloadFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    }
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path root = target.parent_path();

    if (force) {
        std::error_code ec;
        if (fs::exists(target, ec)) fs::remove_all(target);  // a failure throws filesystem_error
    } else if (modelsExist(target, version, precision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    const fs::path versionFolder = root / std::string(folderName(version));
    std::vector<std::pair<std::string, ComputeUnits>> specs;
    const ComputeUnits units = defaultConfiguration().computeUnits;
    const bool fused = version == AsrModelVersion::tdtCtc110m;
    specs.emplace_back(files::preprocessor, fused ? units : ComputeUnits::cpuOnly);
    if (!fused) specs.emplace_back(encoderFile(version, precision), units);
    specs.emplace_back(decoderFile(version), units);
    specs.emplace_back(jointFile(version), units);
    for (const auto& [file, specUnits] : specs) {
        std::error_code ec;
        if (!fs::exists(versionFolder / file, ec) ||
            !fs::exists(versionFolder / std::string(vocabularyFile(version)), ec)) {
            fetchRepository(version, versionFolder);
        }
        // Loading once proves the model is usable; the loaded model is dropped.
        loadParakeetModelFolder(folderName(version), {file}, root, specUnits,
                                variantOf(version, precision), progress);
    }
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<ModelConfiguration>& givenConfiguration,
                          AsrModelVersion version, EncoderPrecision precision,
                          const ProgressHandler& progress) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::loadingFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    logger().info("Loading ASR models from: " + directory.string());
    const ModelConfiguration configuration = givenConfiguration.value_or(defaultConfiguration());
    const fs::path root = directory.parent_path();
    const std::string_view folder = folderName(version);
    const auto variant = variantOf(version, precision);
    const bool fused = version == AsrModelVersion::tdtCtc110m;
    const std::string encoderName(encoderFile(version, precision));

    std::vector<std::pair<std::string, ComputeUnits>> specs;
    if (fused) {
        specs.emplace_back(files::preprocessor, configuration.computeUnits);
    } else {
        specs.emplace_back(files::preprocessor, ComputeUnits::cpuOnly);
        specs.emplace_back(encoderName, configuration.computeUnits);
    }
    LoadedModels collected;
    for (const auto& [file, units] : specs) {
        auto loaded = loadParakeetModelFolder(folder, {file}, root, units, variant, progress);
        auto it = loaded.find(file);
        if (it == loaded.end() || !it->second) continue;
        collected[file] = it->second;
        logger().info("Loaded " + file + " with compute units: " + computeUnitsLogName(units));
    }
    auto preprocessor = collected.find(std::string(files::preprocessor));
    if (preprocessor == collected.end())
        throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    ModelPtr encoder;
    if (!fused) {
        auto it = collected.find(encoderName);
        if (it == collected.end())
            throw AsrModelsError::loadingFailed(
                "Failed to load encoder model (required for split frontend)");
        encoder = it->second;
    }

    const std::string decoderName(decoderFile(version));
    auto decoders = loadParakeetModelFolder(folder, {decoderName}, root, configuration.computeUnits,
                                            variant, progress);
    if (!decoders.count(decoderName) || !decoders[decoderName])
        throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointName(jointFile(version));
    auto joints = loadParakeetModelFolder(folder, {jointName}, root, configuration.computeUnits,
                                          variant, progress);
    if (!joints.count(jointName) || !joints[jointName]) {
        std::string detail = "Failed to load joint model " + jointName;
        if (version == AsrModelVersion::v3)
            detail += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(detail);
    }
    logger().info("Loaded " + jointName);

    ModelPtr ctcHead;
    if (fused) {
        const fs::path local = root / "parakeet-tdt-ctc-110m" / std::string(files::ctcHead);
        std::error_code ec;
        if (fs::exists(local, ec)) {
            try {
                ModelConfiguration headConfiguration;
                headConfiguration.computeUnits = configuration.computeUnits;
                ctcHead = platform::ml::Model::load(local, headConfiguration);
                if (ctcHead) logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                ctcHead.reset();
            }
            if (!ctcHead)
                logger().warning("CTC head model found but failed to load: " + local.string());
        }
        if (!ctcHead) {
            try {
                auto heads = loadParakeetModelFolder(
                    "parakeet-ctc-110m-coreml", {std::string(files::ctcHead)}, root,
                    configuration.computeUnits, std::nullopt, progress);
                auto it = heads.find(std::string(files::ctcHead));
                if (it != heads.end() && it->second) {
                    ctcHead = it->second;
                    logger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const std::exception& e) {
                logger().warning(std::string("CTC head model not available: ") + e.what());
            }
        }
    }

    Vocabulary vocabulary = loadVocabulary(directory, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return AsrModels(encoder, preprocessor->second, decoders[decoderName], joints[jointName],
                     ctcHead, configuration, std::move(vocabulary), version);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ModelConfiguration>& configuration,
                                     AsrModelVersion version, EncoderPrecision precision,
                                     const ProgressHandler& progress) {
    const fs::path target = download(directory, false, version, precision, progress);
    return load(target, configuration, version, precision, progress);
}

AsrModels AsrModels::loadFromDefaultDirectory(
    const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
    const ProgressHandler& progress) {
    return load(defaultCacheDirectory(version), configuration, version, EncoderPrecision::int8,
                progress);
}

AsrModels AsrModels::loadV3(const std::optional<fs::path>& directory,
                            const std::optional<ModelConfiguration>& configuration,
                            const ProgressHandler& progress) {
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration,
                AsrModelVersion::v3, EncoderPrecision::int8, progress);
}

AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& directory,
                                                AsrModelVersion version) {
    const std::string fileName(vocabularyFile(version));
    const fs::path path = directory.parent_path() / std::string(folderName(version)) / fileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("The file could not be opened for reading.");
        std::stringstream text;
        text << in.rdbuf();
        if (in.bad()) throw std::runtime_error("The file could not be read.");
        Vocabulary vocabulary = vocabularyFromJson(nlohmann::json::parse(text.str()));
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) +
                      " tokens from " + path.string());
        return vocabulary;
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                       e.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

}  // namespace sonaveil
