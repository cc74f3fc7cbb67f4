/*
 * Finds, downloads and loads the model set for one speech recognition version: a preprocessor, an
 * encoder (only when the version has no fused encoder), a decoder, a joint model, an optional CTC
 * head and a JSON vocabulary. Every lookup goes to the folder root/folderName(repo(version)),
 * where root is the parent of the directory passed in. Because of that, the last component of the
 * given directory only matters to the single-argument modelsExist, which reads the version from
 * the path text. download fetches the files through the repository loader and then fetches the
 * vocabulary separately if it is absent. load then loads each model with its own compute units and
 * builds the vocabulary last. Both download and load reject ctcZhCn.
 */
#include "sonaveil/asr/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/NumberText.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {

using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;
namespace fs = std::filesystem;

namespace {

// A function-local static, built on first use; C++ makes that initialisation thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// Raw values below zero or above cpuAndNeuralEngine are printed as "unknown(n)" rather than passed
// to computeUnitsName.
std::string computeUnitsLogName(ComputeUnits units) {
    const int raw = static_cast<int>(units);
    if (raw < 0 || raw > static_cast<int>(ComputeUnits::cpuAndNeuralEngine))
        return "unknown(" + std::to_string(raw) + ")";
    return std::string(platform::ml::computeUnitsName(units));
}

// The download variant names the encoder build, which only v3 has.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(toRawValue(precision));
}

// One model folder through the repository loader with cache recovery: fetched when missing,
// deleted and fetched once more when damaged. Null when the loader returned without it.
AsrModels::ModelPtr loadOne(Repo repository, std::string_view file, const fs::path& root,
                            ComputeUnits units, const std::optional<std::string>& variant,
                            const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    // The loader takes a set of names and returns a map keyed by name, so the view is copied into
    // a string for both.
    const std::string name(file);
    auto loaded = DownloadUtils::loadModelsWithCacheRecovery(repository, {name}, root, units,
                                                             variant, progress, stop);
    // A name missing from the map gives null rather than an error. Each caller decides whether
    // that model is required.
    auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
}

// Built at load; an AsrModelsError when the JSON has neither accepted form.
AsrModels::Vocabulary vocabularyFromJson(const nlohmann::json& json) {
    // Two forms are accepted. With an array, the position is the id, so ["a","b"] gives {0:"a",
    // 1:"b"}. With an object, the keys are decimal ids. A non-string value throws AsrModelsError
    // in either form. A scalar throws a JSON type_error, which loadVocabulary turns into
    // loadingFailed.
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
            // A key such as "12" gives id 12. A key that parseDecimalInt rejects is skipped
            // silently rather than failing the load.
            if (auto id = detail::parseDecimalInt(key)) vocabulary[*id] = value.get<std::string>();
        }
        return vocabulary;
    }
    // A bare scalar at the top level is not a document we read.
    throw nlohmann::json::type_error::create(302, "vocabulary is neither an array nor an object",
                                             nullptr);
}

}  // namespace

// The vocabulary is moved into a shared const object, so every copy of this AsrModels reads the
// same immutable map. For a fused version the encoder may be null.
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

// Computed once on first call and shared by every later call.
const std::set<std::string>& AsrModels::requiredModelNames() {
    static const std::set<std::string> names = ModelNames::ASR::requiredModels();
    return names;
}

// Requires every model file for this version and precision, plus the vocabulary. The error_code
// overload of exists returns false on a filesystem error instead of throwing, so an unreadable
// path counts as missing.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision precision) {
    const fs::path folder = directory.parent_path() / folderName(repo(version));
    std::error_code ec;
    for (const std::string& name : requiredModelFiles(version, precision)) {
        if (!fs::exists(folder / name, ec)) return false;
    }
    return fs::exists(folder / std::string(vocabularyFile(version)), ec);
}

// Takes the version from the lowercased path text. The first candidate whose folder name occurs in
// it wins, so the order of the list settles overlaps. With no match the version is v3, and the
// precision is always int8.
bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    AsrModelVersion version = AsrModelVersion::v3;
    for (auto candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                           AsrModelVersion::tdtJa}) {
        if (path.find(folderName(repo(candidate))) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

// Any CI variable in the environment, even an empty one, forces CPU-only. Otherwise the CPU and
// neural engine are used.
ModelConfiguration AsrModels::optimizedConfiguration(bool allowLowPrecision) {
    ModelConfiguration configuration;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
    return configuration;
}

// Throws on every call and has no success path.
void AsrModels::requirePlatformSupport() {
    throw ASRError::unsupportedPlatform("Parakeet models require Apple Silicon");
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version, ParakeetEncoderPrecision precision,
                             const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::downloadFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    }
    // Without a directory, the version's default cache directory is used.
    const fs::path target = directory ? *directory : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path root = target.parent_path();

    // force deletes the target, including a dangling symlink, because symlink_status is checked.
    // remove_all without an error_code throws if the deletion fails. Without force, a complete set
    // returns early without any fetch.
    if (force) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) fs::remove_all(target);  // throws
    } else if (modelsExist(target, version, precision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    const ComputeUnits units = defaultConfiguration().computeUnits;
    const bool fused = hasFusedEncoder(version);
    std::vector<std::pair<std::string_view, ComputeUnits>> specs;
    // In the split layout the preprocessor is fetched for the CPU only; in the fused layout it
    // uses the default units. This mirrors the units load asks for.
    specs.emplace_back(ModelNames::ASR::preprocessorFile, fused ? units : ComputeUnits::cpuOnly);
    if (!fused) specs.emplace_back(encoderFile(version, precision), units);
    specs.emplace_back(decoderFile(version), units);
    specs.emplace_back(jointFile(version), units);
    // The first call normally fetches the whole repository; each load proves the model is
    // usable, and the loaded model is dropped.
    const auto variant = variantOf(version, precision);
    // The result of each call is discarded, so a null model does not fail the download. load
    // reports it later.
    for (const auto& [file, specUnits] : specs) {
        loadOne(repo(version), file, root, specUnits, variant, progress, stop);
    }
    // The repository loader only checks model folders. A vocabulary left out by an interrupted
    // fetch would otherwise pass as downloaded and fail every load after it.
    const std::string vocabulary(vocabularyFile(version));
    std::error_code ec;
    // Only an absent vocabulary is fetched. The check reads the same folder that loadVocabulary
    // reads.
    if (!fs::exists(root / folderName(repo(version)) / vocabulary, ec)) {
        DownloadUtils::downloadRepo(repo(version), root, variant, {vocabulary}, progress, stop);
    }
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<ModelConfiguration>& givenConfiguration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::loadingFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    logger().info("Loading ASR models from: " + directory.string());
    // The given configuration's compute units apply to every model except the split preprocessor,
    // which is pinned to the CPU.
    const ModelConfiguration configuration = givenConfiguration.value_or(defaultConfiguration());
    const ComputeUnits units = configuration.computeUnits;
    const fs::path root = directory.parent_path();
    const Repo repository = repo(version);
    const auto variant = variantOf(version, precision);
    const bool fused = hasFusedEncoder(version);
    const std::string_view preprocessorName = ModelNames::ASR::preprocessorFile;
    const std::string_view encoderName = encoderFile(version, precision);

    std::vector<std::pair<std::string_view, ComputeUnits>> specs;
    if (fused) {
        specs.emplace_back(preprocessorName, units);
    } else {
        specs.emplace_back(preprocessorName, ComputeUnits::cpuOnly);
        specs.emplace_back(encoderName, units);
    }
    std::map<std::string_view, ModelPtr> collected;
    for (const auto& [file, specUnits] : specs) {
        ModelPtr model = loadOne(repository, file, root, specUnits, variant, progress, stop);
        // A null model is left out of the map, so the checks below can name which required model
        // is missing.
        if (!model) continue;
        collected[file] = std::move(model);
        logger().info("Loaded " + std::string(file) +
                      " with compute units: " + computeUnitsLogName(specUnits));
    }
    if (!collected.contains(preprocessorName))
        throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    ModelPtr encoder;
    if (!fused) {
        if (!collected.contains(encoderName))
            throw AsrModelsError::loadingFailed(
                "Failed to load encoder model (required for split frontend)");
        // Only split versions load an encoder; for fused versions it stays null.
        encoder = collected[encoderName];
    }

    ModelPtr decoder =
        loadOne(repository, decoderFile(version), root, units, variant, progress, stop);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointName(jointFile(version));
    ModelPtr joint = loadOne(repository, jointName, root, units, variant, progress, stop);
    if (!joint) {
        std::string detail = "Failed to load joint model " + jointName;
        if (version == AsrModelVersion::v3)
            detail += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(detail);
    }
    logger().info("Loaded " + jointName);

    // A CTC head is only looked for with a fused encoder. A copy in the local folder is tried
    // first, and the repository only when that copy is absent or fails.
    ModelPtr ctcHead;
    if (fused) {
        const fs::path local =
            root / folderName(repository) / std::string(ModelNames::ASR::ctcHeadFile);
        std::error_code ec;
        if (fs::exists(local, ec)) {
            // Any exception from the local load is swallowed and leaves ctcHead null, so the
            // repository fetch below still runs.
            try {
                ModelConfiguration headConfiguration;
                headConfiguration.computeUnits = units;
                ctcHead = platform::ml::Model::load(local, headConfiguration);
                if (ctcHead) logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                ctcHead.reset();
            }
            if (!ctcHead)
                logger().warning("CTC head model found but failed to load: " + local.string());
        }
        if (!ctcHead) {
            // The head is optional: only a cancellation ends the load here.
            try {
                // The head comes from its own repository with no variant, whatever the precision
                // of the main set.
                ctcHead = loadOne(Repo::parakeetCtc110m, ModelNames::ASR::ctcHeadFile, root, units,
                                  std::nullopt, progress, stop);
                if (ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                logger().warning(std::string("CTC head model not available: ") + e.what());
            }
        }
    }

    // The vocabulary is read last, so a missing vocabulary fails only after every model has
    // loaded.
    Vocabulary vocabulary = loadVocabulary(directory, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return AsrModels(encoder, collected[preprocessorName], decoder, joint, ctcHead, configuration,
                     std::move(vocabulary), version);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     const DownloadUtils::ProgressHandler& progress,
                                     std::stop_token stop) {
    // The download does not force a refetch, so a complete set on disk goes straight to load with
    // the same target and precision.
    const fs::path target = download(directory, false, version, precision, progress, stop);
    return load(target, configuration, version, precision, progress, stop);
}

AsrModels AsrModels::loadFromDefaultDirectory(
    const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
    const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    // The precision is fixed to int8 here.
    return load(defaultCacheDirectory(version), configuration, version,
                ParakeetEncoderPrecision::int8, progress, stop);
}

AsrModels AsrModels::loadV3(const std::optional<fs::path>& directory,
                            const std::optional<ModelConfiguration>& configuration,
                            const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    // Fixed to v3 and int8; the default v3 cache is used when no directory is given.
    return load(directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3), configuration,
                AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progress, stop);
}

AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& directory,
                                                AsrModelVersion version) {
    const std::string fileName(vocabularyFile(version));
    // This resolves to the same folder as the model files: the parent of directory, then the
    // repository's folder name.
    const fs::path path = directory.parent_path() / folderName(repo(version)) / fileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        // The error carries the bare file name as its detail and the full searched path as its
        // location.
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    try {
        const std::string text = vocabulary::readFileText(path);
        Vocabulary vocabulary = vocabularyFromJson(platform::json::parse(text));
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
