/*
 * Finds, downloads and loads the model files and token vocabulary of one Parakeet model set, as
 * described by a ParakeetModelSetDescription. Every path goes through modelFolder, so presence
 * checks, fetching and loading all look at the same folder, and the loader always works in that
 * folder's parent. download first builds the list of file names, then fetches and load-checks the
 * models through DownloadUtils, and then fetches the vocabulary on its own if it is absent. load
 * requests the same names, picks each model out of the returned map, throws if a required model is
 * missing, and reads the vocabulary last.
 */
#include "sonaveil/vocabulary/ctc/ParakeetLanguageModels.hpp"

#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/HubFiles.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/SystemInfoReporter.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

// With no variants, or when int8 is asked for, this returns encoderFileName. Otherwise it returns
// the fp32 name, or falls back to encoderFileName when the set has none. For example, variants
// with useInt8Encoder false and no fp32 name gives encoderFileName.
std::string ParakeetModelSetDescription::encoderFor(bool useInt8Encoder) const {
    if (!hasEncoderVariants || useInt8Encoder) return encoderFileName;
    return fp32EncoderFileName.value_or(encoderFileName);
}

// This is a log label only. A set without variants reads "default" whatever the flag is.
std::string ParakeetModelSetDescription::encoderDescription(bool useInt8Encoder) const {
    if (!hasEncoderVariants) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

namespace parakeet_ctc {

namespace {

// A vocabulary key: an optional sign, then decimal digits only, as an id.
std::optional<int> parseId(std::string_view key) {
    // std::from_chars does not accept a leading '+', so one is dropped here. After this, "+-5"
    // still parses as -5.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    // A leading minus is skipped by the digit scan. A lone "-" or an empty key then fails the size
    // check below.
    const std::size_t digitsAt = !key.empty() && key.front() == '-' ? 1 : 0;
    if (key.size() <= digitsAt) return std::nullopt;
    // Any non-digit, including spaces, rejects the key, so "1a" and " 7" are not ids.
    for (std::size_t i = digitsAt; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    // A digit run too long for long long gives result_out_of_range here and no id.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    // Ids beyond the range of a token id cannot name a token.
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// Returns nullopt on malformed JSON, on a top-level value that is neither an array nor an object,
// or when any entry is not a string. An array assigns ids by position: ["a","b"] gives 0→a and
// 1→b.
std::optional<ParakeetModelSet::Vocabulary> vocabularyFrom(const std::string& bytes) {
    nlohmann::json json;
    try {
        json = platform::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    ParakeetModelSet::Vocabulary vocabulary;
    if (json.is_array()) {
        int id = 0;
        for (const auto& element : json) {
            if (!element.is_string()) return std::nullopt;
            vocabulary[id++] = element.get<std::string>();
        }
        return vocabulary;
    }
    if (json.is_object()) {
        // Every value is checked before anything is stored. So a non-string value rejects the file
        // even when its key is not an id, and the second loop's get<std::string> cannot meet a
        // non-string.
        for (const auto& [key, value] : json.items()) {
            if (!value.is_string()) return std::nullopt;
        }
        for (const auto& [key, value] : json.items()) {
            // Keys that are not ids are skipped silently. Two keys naming the same id, such as "1"
            // and "+1", keep whichever comes later in iteration order.
            if (auto id = parseId(key)) vocabulary[*id] = value.get<std::string>();
        }
        return vocabulary;
    }
    return std::nullopt;
}

std::vector<std::string> modelNames(const ParakeetModelSetDescription& set,
                                    const std::string& encoder) {
    // The order is preprocessor, encoder, decoder, then the joint model when the set names one.
    std::vector<std::string> names{set.preprocessorFileName, encoder, set.decoderFileName};
    if (set.jointFileName) names.push_back(*set.jointFileName);
    return names;
}

}  // namespace

fs::path modelFolder(const ParakeetModelSetDescription& set, const fs::path& folder) {
    return hub::repositoryFolderBeside(folder, set.repo);
}

ParakeetModelSet load(const ParakeetModelSetDescription& set, const fs::path& folder,
                      bool useInt8Encoder, const std::optional<ModelConfiguration>& configuration,
                      const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    const AppLogger logger(set.logCategory);
    logger.info("Loading " + set.displayName + " models from: " + folder.string());
    // When no configuration is given, the default from defaultConfiguration is used, and that is
    // also what the result records.
    const ModelConfiguration used = configuration.value_or(defaultConfiguration());
    // The loader's working folder is the one that holds the set's own folder.
    const fs::path parent = modelFolder(set, folder).parent_path();
    const std::string encoder = set.encoderFor(useInt8Encoder);
    SystemInfoReporter::shared().logOnce(logger);

    // This returns a map from file name to model. Models it could not produce are simply absent
    // and read as null through take.
    auto models = DownloadUtils::loadModelsWithCacheRecovery(set.repo, modelNames(set, encoder),
                                                             parent, used.computeUnits,
                                                             std::nullopt, progressHandler, stop);
    auto take = [&](const std::string& name) -> ParakeetModelSet::ModelPtr {
        const auto it = models.find(name);
        return it == models.end() ? nullptr : it->second;
    };
    ParakeetModelSet result;
    result.preprocessor = take(set.preprocessorFileName);
    result.encoder = take(encoder);
    result.decoder = take(set.decoderFileName);
    // A missing required model throws before the vocabulary is read. The joint model is only
    // required when the set names one.
    if (!result.preprocessor || !result.encoder || !result.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + set.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    if (set.jointFileName) {
        result.joint = take(*set.jointFileName);
        if (!result.joint) {
            throw AsrModelsError::loadingFailed("Failed to load " + set.displayName +
                                                " joint model");
        }
    }
    logger.info("Loaded preprocessor, encoder (" + set.encoderDescription(useInt8Encoder) +
                "), decoder" + (result.joint ? ", and joint" : ""));
    // The vocabulary comes from the folder the models were loaded from.
    result.vocabulary = loadVocabulary(set, folder);
    logger.info("Successfully loaded " + set.displayName + " models with " +
                std::to_string(result.vocabulary.size()) + " tokens");
    result.configuration = used;
    result.blankId = set.blankId;
    return result;
}

fs::path download(const ParakeetModelSetDescription& set, const std::optional<fs::path>& folder,
                  bool useInt8Encoder, bool downloadBothEncoders, bool force,
                  const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    const AppLogger logger(set.logCategory);
    // Without a folder, the set's default models directory is used.
    const fs::path given = folder ? *folder : defaultCacheDirectory(set);
    logger.info("Preparing " + set.displayName + " models at: " + given.string());
    // Presence, the fetch and the answer all concern the one folder the files are fetched into.
    const fs::path target = modelFolder(set, given);
    const fs::path parent = target.parent_path();

    // force deletes the existing folder instead of trusting a presence check. symlink_status makes
    // a dangling link count as existing, and a status error counts as absent. The remove_all
    // overload without an error code throws on failure.
    if (force) {
        std::error_code ec;
        // remove_all takes a link away itself and never follows it.
        if (fs::exists(fs::symlink_status(target, ec))) fs::remove_all(target);
    } else if (modelsExist(set, given)) {
        logger.info(set.displayName + " models already present at: " + target.string());
        return target;
    }

    std::vector<std::string> names{set.preprocessorFileName, set.decoderFileName};
    // Both encoders are fetched only when asked for and an fp32 name exists. The chosen one goes
    // first: int8 true gives encoderFileName then the fp32 name, false gives the reverse. Without
    // variants, only encoderFileName is fetched.
    if (set.hasEncoderVariants) {
        names.push_back(set.encoderFor(useInt8Encoder));
        if (downloadBothEncoders && set.fp32EncoderFileName) {
            names.push_back(useInt8Encoder ? *set.fp32EncoderFileName : set.encoderFileName);
        }
    } else {
        names.push_back(set.encoderFileName);
    }
    if (set.jointFileName) names.push_back(*set.jointFileName);
    SystemInfoReporter::shared().logOnce(logger);
    // Each model is loaded once, which proves the fetched files load; the models are dropped.
    DownloadUtils::loadModelsWithCacheRecovery(set.repo, names, parent,
                                               ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                                               progressHandler, stop);
    // Model folders are checked by loading; a vocabulary left out by an interrupted fetch would
    // otherwise pass as downloaded and fail every load after it.
    std::error_code ec;
    // An error while checking counts as absent, which triggers a fetch.
    if (!fs::exists(target / set.vocabularyFileName, ec)) {
        DownloadUtils::downloadRepo(set.repo, parent, std::nullopt, {set.vocabularyFileName},
                                    progressHandler, stop);
    }
    logger.info("Successfully downloaded " + set.displayName + " models");
    return target;
}

// This uses the same folder rule as download and load. Any filesystem error reads as absent.
bool modelsExist(const ParakeetModelSetDescription& set, const fs::path& folder) {
    const fs::path target = modelFolder(set, folder);
    auto present = [&](const std::string& name) {
        std::error_code ec;
        return fs::exists(target / name, ec);
    };
    if (!present(set.preprocessorFileName) || !present(set.decoderFileName)) return false;
    // With encoder variants, either encoder file is enough. Otherwise encoderFileName itself must
    // be present.
    if (set.hasEncoderVariants && set.fp32EncoderFileName) {
        if (!present(set.encoderFileName) && !present(*set.fp32EncoderFileName)) return false;
    } else if (!present(set.encoderFileName)) {
        return false;
    }
    if (set.jointFileName && !present(*set.jointFileName)) return false;
    // The vocabulary is required too, so a fetch cut short before it does not count as present.
    return present(set.vocabularyFileName);
}

fs::path defaultCacheDirectory(const ParakeetModelSetDescription& set) {
    return MLModelConfigurationUtils::defaultModelsDirectory(set.repo);
}

ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

ParakeetModelSet::Vocabulary loadVocabulary(const ParakeetModelSetDescription& set,
                                            const fs::path& folder) {
    const fs::path path = modelFolder(set, folder) / set.vocabularyFileName;
    std::error_code ec;
    // Checked up front so a missing file raises modelNotFound with its path, rather than a read or
    // parse failure.
    if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound("vocab.json", path);
    const std::string bytes = vocabulary::readFileText(path);
    auto vocabulary = vocabularyFrom(bytes);
    if (!vocabulary) {
        throw AsrModelsError::loadingFailed(
            "Failed to parse vocab.json - expected array or dictionary format");
    }
    AppLogger(set.logCategory)
        .info("Loaded " + set.displayName + " vocabulary with " +
              std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return std::move(*vocabulary);
}

}  // namespace parakeet_ctc

}  // namespace sonaveil
