/*
 * Locates, downloads and loads the files of the two-model Qwen3-ASR pipeline: an audio encoder, a
 * stateful decoder, a binary embedding table and a JSON vocabulary. Each variant maps to a
 * repository and a folder name. modelDirectory decides where a variant lives, download fills that
 * folder unless it is already complete, and load reads all four pieces into one Qwen3AsrModels. A
 * model found only as a package is compiled first. downloadAndLoad chains download and load.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "json/JsonReader.hpp"
#include "llm_asr/qwen3/Qwen3Logging.hpp"
#include "ml/ModelCompiler.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Model names carry no extension; loadModel appends .mlmodelc or .mlpackage.
constexpr std::string_view kEncoderName = "qwen3_asr_audio_encoder_v2";
constexpr std::string_view kDecoderName = "qwen3_asr_decoder_stateful";
constexpr std::string_view kEmbeddingsFile = "qwen3_asr_embeddings.bin";
constexpr std::string_view kVocabularyFile = "vocab.json";

// Any error while checking counts as absent instead of throwing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

const std::array<Qwen3AsrVariant, 2>& allQwen3AsrVariants() {
    // The order is fixed, and the raw-value lookup scans in this order.
    static const std::array<Qwen3AsrVariant, 2> all = {Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
    return all;
}

std::string_view toRawValue(Qwen3AsrVariant variant) noexcept {
    // Every value other than f32 maps to "int8".
    return variant == Qwen3AsrVariant::f32 ? "f32" : "int8";
}

// Inverse of toRawValue: exact, case-sensitive match; anything else gives nullopt.
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view rawValue) noexcept {
    for (const Qwen3AsrVariant v : allQwen3AsrVariants()) {
        if (toRawValue(v) == rawValue) return v;
    }
    return std::nullopt;
}

Repo repo(Qwen3AsrVariant variant) noexcept {
    return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8;
}

const std::array<std::string_view, 4>& Qwen3AsrModels::requiredFiles() {
    // Only compiled model folders are listed, so a folder holding just .mlpackage forms counts as
    // incomplete, even though load could compile them.
    static const std::array<std::string_view, 4> files = {"qwen3_asr_audio_encoder_v2.mlmodelc",
                                                          "qwen3_asr_decoder_stateful.mlmodelc",
                                                          kEmbeddingsFile, kVocabularyFile};
    return files;
}

fs::path Qwen3AsrModels::baseModelsDirectory() {
    // No data folder is an error: a shared temporary folder would let other users plant models.
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return baseModelsDirectory() / folderName(repo(variant));
}

// With no path, the default cache folder is used. A given path that already ends with every
// component of the folder name is kept; otherwise the folder name is appended. For folder name
// a/b, "/x/a/b/" gives "/x/a/b" and "/x" gives "/x/a/b".
fs::path Qwen3AsrModels::modelDirectory(Qwen3AsrVariant variant,
                                        const std::optional<fs::path>& to) {
    if (!to) return defaultCacheDirectory(variant);
    const fs::path folder = fs::path(folderName(repo(variant)));
    // Compare whole components, ignoring a trailing separator.
    fs::path given = to->lexically_normal();
    // After normalising, "/x/a/b/" has an empty filename, so it is replaced by its parent
    // "/x/a/b".
    if (!given.has_filename() && given.has_parent_path()) given = given.parent_path();
    std::vector<fs::path> tail(folder.begin(), folder.end());
    fs::path rest = given;
    // Components are compared from the last one backwards; the first mismatch appends the whole
    // folder name.
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (rest.filename() != *it) return given / folder;
        rest = rest.parent_path();
    }
    return given;
}

// All four required entries must exist; a single missing entry makes the folder incomplete.
bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
    for (const std::string_view file : requiredFiles()) {
        if (!present(folder / file)) return false;
    }
    return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                  bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path target = modelDirectory(variant, to);
    const std::string raw(toRawValue(variant));
    // force deletes whatever is at the target first; without it, a complete folder is returned
    // untouched.
    if (force) {
        // remove_all takes a link away without following it, and follows none inside.
        std::error_code ec;
        // Removal errors are ignored, and the download then runs into whatever remains.
        fs::remove_all(target, ec);
    } else if (modelsExist(target)) {
        qwen3::modelsLogger().info("Qwen3-ASR " + raw +
                                   " models already present at: " + target.string());
        return target;
    }
    qwen3::modelsLogger().info("Downloading Qwen3-ASR " + raw + " models from HuggingFace...");
    // The downloader fills base / "qwen3-asr-0.6b/<variant>", which is the target.
    const fs::path folder(folderName(repo(variant)));
    fs::path base = target;
    // Drops as many trailing components as the folder name has. Target "/m/a/b" with folder name
    // a/b gives base "/m".
    for (auto it = folder.begin(); it != folder.end(); ++it) base = base.parent_path();
    DownloadUtils::downloadRepo(repo(variant), base, std::nullopt, {}, progressHandler);
    qwen3::modelsLogger().info("Successfully downloaded Qwen3-ASR " + raw + " models");
    return target;
}

// A compiled model is preferred. Otherwise the package is compiled to a temporary folder and
// copied beside it as .mlmodelc, so later loads skip compiling. With neither present, it throws
// modelNotFound.
std::shared_ptr<ml::Model> Qwen3AsrModels::loadModel(std::string_view name, const fs::path& folder,
                                                     const ml::ModelConfiguration& configuration) {
    const std::string bare(name);
    const fs::path compiled = folder / (bare + ".mlmodelc");
    const fs::path package = folder / (bare + ".mlpackage");
    const auto loadCompiled = [&] {
        const double start = qwen3::now();
        auto model = ml::Model::load(compiled, configuration);
        qwen3::modelsLogger().debug("  " + bare + ": loaded in " +
                                    qwen3::fixed(qwen3::now() - start, 2) + "s");
        return model;
    };
    if (present(compiled)) return loadCompiled();
    if (!present(package)) throw Qwen3AsrError::modelNotFound(bare);

    qwen3::modelsLogger().info("Compiling " + bare + ".mlpackage -> .mlmodelc ...");
    const double start = qwen3::now();
    const fs::path temporary = ml::ModelCompiler::compile(package);
    qwen3::modelsLogger().info("  " + bare + ": compiled in " +
                               qwen3::fixed(qwen3::now() - start, 2) + "s");
    std::error_code ec;
    // Clears any old compiled folder first, so the recursive copy does not merge into stale
    // contents.
    fs::remove_all(compiled, ec);
    // This copy throws on failure, unlike the removals around it, which ignore their errors.
    fs::copy(temporary, compiled, fs::copy_options::recursive);
    fs::remove_all(temporary, ec);
    return loadCompiled();
}

// The file maps token text to id and is inverted into id to token. nlohmann::json keeps object
// keys sorted, so when two tokens share an id, the key that sorts last wins.
Qwen3AsrModels::Vocabulary Qwen3AsrModels::loadVocabulary(const fs::path& file) {
    const nlohmann::json json = platform::json::parse(vocabulary::readFileText(file));
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [token, id] : json.items()) {
        // An unsigned value beyond the signed range is no token id either.
        if (!id.is_number_integer() ||
            (id.is_number_unsigned() &&
             id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            throw Qwen3AsrError::invalidVocabulary();
        }
        vocabulary[id.get<std::int64_t>()] = token;
    }
    return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const auto& log = qwen3::modelsLogger();
    log.info("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
    const double start = qwen3::now();

    Qwen3AsrModels models;
    // The steps run in order: encoder, decoder, embeddings, vocabulary. Any failure throws, and no
    // partial set is returned.
    models.audioEncoder = loadModel(kEncoderName, folder, configuration);
    models.decoderStateful = loadModel(kDecoderName, folder, configuration);

    const fs::path embeddings = folder / kEmbeddingsFile;
    // Presence is checked first, so a missing table reports modelNotFound instead of whatever the
    // EmbeddingWeights constructor would throw.
    if (!present(embeddings)) throw Qwen3AsrError::modelNotFound(std::string(kEmbeddingsFile));
    const double embeddingStart = qwen3::now();
    models.embeddingWeights = std::make_shared<const EmbeddingWeights>(embeddings);
    log.info("Loaded embedding weights in " + qwen3::fixed(qwen3::now() - embeddingStart, 2) +
             "s (" + std::to_string(models.embeddingWeights->vocabSize()) + " x " +
             std::to_string(models.embeddingWeights->hiddenSize()) + ")");
    log.info("Loaded Qwen3-ASR models (2-model) in " + qwen3::fixed(qwen3::now() - start, 2) + "s");

    const fs::path vocabularyFile = folder / kVocabularyFile;
    if (!present(vocabularyFile)) throw Qwen3AsrError::modelNotFound(std::string(kVocabularyFile));
    models.vocabulary = loadVocabulary(vocabularyFile);
    log.info("Loaded vocabulary: " + std::to_string(models.vocabulary.size()) + " tokens");
    return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(
    Qwen3AsrVariant variant, const std::optional<fs::path>& to, ml::ComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // force is false, so a complete existing folder is reused without downloading.
    return load(download(variant, to, false, progressHandler), computeUnits);
}

}  // namespace sonaveil
