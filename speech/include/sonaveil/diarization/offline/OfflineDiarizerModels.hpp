#pragma once
// The offline diarizer's four models and the PLDA across-speaker variances, fetched from the
// diarizer repository when missing and loaded with one cache recovery per group.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

namespace sonaveil {

struct OfflineDiarizerModels {
    std::shared_ptr<const platform::ml::Model> segmentationModel;
    std::shared_ptr<const platform::ml::Model> fbankModel;
    std::shared_ptr<const platform::ml::Model> embeddingModel;
    std::shared_ptr<const platform::ml::Model> pldaRhoModel;
    std::vector<double> pldaPsi;
    // Seconds the whole load took, downloads included.
    double compilationDuration = 0.0;

    // `from` absent: the package's default models folder. Throws OfflineDiarizationError, the
    // loader's errors, the PLDA file's read and parse errors, and CancellationError.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {},
                                      std::stop_token stop = {});

    // The psi vector from the first PLDA parameters file found under `base`.
    static std::vector<double> readPldaPsi(const std::filesystem::path& base);
    // Base64 to bytes, skipping characters outside the alphabet; nothing for text that does not
    // decode.
    static std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
};

}  // namespace sonaveil
