#pragma once
// What the Qwen3 recogniser loads from a model folder: the audio encoder, the stateful decoder,
// the token embedding table and the vocabulary; the two precision variants and their model
// repositories; and the download into the package's model folders.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ml/Model.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/Repo.hpp"
#include "sonaveil/llm_asr/qwen3/EmbeddingWeights.hpp"

namespace sonaveil {

enum class Qwen3AsrVariant { f32, int8 };

const std::array<Qwen3AsrVariant, 2>& allQwen3AsrVariants();
std::string_view toRawValue(Qwen3AsrVariant variant) noexcept;
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view rawValue) noexcept;
// The model repository a variant is downloaded from.
Repo repo(Qwen3AsrVariant variant) noexcept;

struct Qwen3AsrModels {
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    std::shared_ptr<platform::ml::Model> audioEncoder;
    std::shared_ptr<platform::ml::Model> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    Vocabulary vocabulary;

    // The files of a model folder, in the order they are looked for.
    static const std::array<std::string_view, 4>& requiredFiles();

    // "Sonaveil/Models" in the user's data folder; throws std::runtime_error when there is none.
    static std::filesystem::path baseModelsDirectory();
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    // The model folder a download into `to` fills: `to` itself when it already ends with the
    // variant's folder ("qwen3-asr-0.6b/f32"), else that folder inside `to`; the default cache
    // folder when no folder is given.
    static std::filesystem::path modelDirectory(Qwen3AsrVariant variant,
                                                const std::optional<std::filesystem::path>& to);
    static bool modelsExist(const std::filesystem::path& folder);

    // Fetches the variant's files unless all are present (force: removes the model folder
    // first) and returns the folder that holds them.
    static std::filesystem::path download(
        Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to = std::nullopt,
        bool force = false, const DownloadUtils::ProgressHandler& progressHandler = {});
    static Qwen3AsrModels load(const std::filesystem::path& folder,
                               platform::ml::ComputeUnits computeUnits);
    static Qwen3AsrModels downloadAndLoad(
        Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // One network by its bare name: the compiled folder when present, else the package, compiled
    // once and kept beside it as the compiled folder.
    static std::shared_ptr<platform::ml::Model> loadModel(
        std::string_view name, const std::filesystem::path& folder,
        const platform::ml::ModelConfiguration& configuration);
    // "vocab.json" (token string to id) inverted.
    static Vocabulary loadVocabulary(const std::filesystem::path& file);
};

}  // namespace sonaveil
