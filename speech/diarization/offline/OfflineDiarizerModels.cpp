// Loading the offline diarizer's models: two groups by compute units, then the PLDA psi vector.
#include "sonaveil/diarization/offline/OfflineDiarizerModels.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "files/RegularFile.hpp"
#include "foundation/NumberText.hpp"
#include "json/JsonReader.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"

namespace sonaveil {

namespace {

using platform::ml::ComputeUnits;

// Looks up one loaded model by file name. An absent entry and a null model both throw
// modelNotLoaded carrying the stage name given in detail.
std::shared_ptr<const platform::ml::Model> take(const DownloadUtils::LoadedModels& models,
                                                std::string_view file, std::string_view detail) {
    const auto found = models.find(std::string(file));
    if (found == models.end() || !found->second) {
        throw OfflineDiarizationError::modelNotLoaded(std::string(detail));
    }
    return found->second;
}

// Maps a character of the standard base64 alphabet to its 6-bit value, and any other character,
// '=' included, to -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Decodes standard base64 after dropping every character outside the alphabet and '=', such as
// line breaks. It returns nullopt when the kept text is not a whole number of 4-character groups,
// ends in more than two '=', or has '=' anywhere else. Empty input yields an empty vector.
std::optional<std::vector<std::uint8_t>> OfflineDiarizerModels::decodeBase64(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (base64Value(c) >= 0 || c == '=') kept.push_back(c);
    }
    if (kept.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    // "=" anywhere but the final one or two characters does not decode.
    if (kept.find('=') < kept.size() - padding) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(kept.size() / 4 * 3);
    // Each group of four 6-bit values forms 24 bits, with padding counted as zero bits. valid - 1
    // bytes are kept, so a full group gives 3 bytes, one '=' gives 2 and two give 1.
    for (std::size_t i = 0; i < kept.size(); i += 4) {
        std::uint32_t group = 0;
        int valid = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = base64Value(kept[i + j]);
            group = (group << 6) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
            if (v >= 0) ++valid;
        }
        const std::array<std::uint8_t, 3> out = {static_cast<std::uint8_t>(group >> 16),
                                                 static_cast<std::uint8_t>(group >> 8),
                                                 static_cast<std::uint8_t>(group)};
        bytes.insert(bytes.end(), out.begin(), out.begin() + (valid - 1));
    }
    return bytes;
}

// Finds the PLDA parameter file, reads the base64 tensor at tensors.psi.data_base64 and turns it
// into doubles.
std::vector<double> OfflineDiarizerModels::readPldaPsi(const std::filesystem::path& base) {
    static constexpr std::array<const char*, 4> candidates = {
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json",
        "speaker-diarization-offline/plda-parameters.json"};
    std::optional<std::filesystem::path> file;
    // Candidates are tried in order and the first existing one wins; an error while checking
    // counts as absent.
    for (const char* candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(base / candidate, ec)) {
            file = base / candidate;
            break;
        }
    }
    if (!file) {
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                        base.string());
    }
    const std::string content = platform::files::RegularFile(*file).readAll();
    const nlohmann::json document = platform::json::parse(content);

    const auto fail = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    const nlohmann::json* node = &document;
    // Walks the three keys in turn; a level that is not an object, or a missing key, throws the
    // same decode error.
    for (const char* key : {"tensors", "psi", "data_base64"}) {
        if (!node->is_object()) throw fail();
        const auto found = node->find(key);
        if (found == node->end()) throw fail();
        node = &*found;
    }
    if (!node->is_string()) throw fail();
    const auto bytes = decodeBase64(node->get_ref<const std::string&>());
    if (!bytes) throw fail();
    if (bytes->size() < 4) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    }
    // Every four bytes form one float32 in host byte order: 12 bytes give 3 values, and trailing
    // bytes past a multiple of four are ignored.
    std::vector<double> psi(bytes->size() / 4);
    for (std::size_t i = 0; i < psi.size(); ++i) {
        float value = 0.0f;
        std::memcpy(&value, bytes->data() + 4 * i, sizeof value);
        psi[i] = static_cast<double>(value);
    }
    return psi;
}

// Loads from the given directory or the default one, in two groups. The segmentation, embedding
// and PLDA rho models may use all compute units, while the fbank model is loaded CPU-only. Missing
// models throw through take, and the psi vector is read last.
OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                                  const DownloadUtils::ProgressHandler& progressHandler,
                                                  std::stop_token stop) {
    using names = ModelNames::OfflineDiarizer;
    const std::filesystem::path base =
        from ? *from : MLModelConfigurationUtils::defaultModelsDirectory();
    // Made per load so the lines go to the log installed at the time.
    const AppLogger logger("OfflineDiarizerModels");
    logger.info("Loading offline diarization models from " + base.string());
    const auto started = std::chrono::steady_clock::now();

    const std::optional<std::string> variant = "offline";
    const auto first = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile),
         std::string(names::pldaRhoFile)},
        base, ComputeUnits::all, variant, progressHandler, stop);
    OfflineDiarizerModels models;
    models.segmentationModel = take(first, names::segmentationFile, "Segmentation");
    models.embeddingModel = take(first, names::embeddingFile, "Embedding");
    models.pldaRhoModel = take(first, names::pldaRhoFile, "PldaRho");

    const auto second = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::diarizer, {std::string(names::fbankFile)}, base, ComputeUnits::cpuOnly, variant,
        progressHandler, stop);
    models.fbankModel = take(second, names::fbankFile, "FBank");

    models.pldaPsi = readPldaPsi(base);
    // The reported compilation time spans both model groups and the psi read.
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger.info("Offline diarization models ready (compile: " +
                        detail::fixed(models.compilationDuration, 3) +
                        "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return models;
}

}  // namespace sonaveil
