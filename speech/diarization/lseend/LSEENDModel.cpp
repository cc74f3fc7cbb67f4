/*
 * Wraps a loaded ML model for LS-EEND streaming inference. readMetadata pulls the `config` entry
 * from the model's creator-defined metadata and validates it during construction. The path
 * constructor loads the folder and then delegates to the shared-pointer constructor, so both
 * routes end with checked metadata next to the model. loadFromHuggingFace resolves a cache path,
 * downloads the model folder when it is absent, and builds from that path. predict holds a mutex
 * for the whole call, then copies each frame's speaker probabilities out of the input object.
 */
#include "sonaveil/diarization/lseend/LSEENDModel.hpp"
#include <algorithm>

#include <cstring>
#include <system_error>

#include "sonaveil/diarization/lseend/LSEENDError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

// Only computeUnits is set; every other configuration field keeps its default.
std::shared_ptr<Model> loadFolder(const fs::path& url, ComputeUnits computeUnits) {
    ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return Model::load(url, configuration);
}

}  // namespace

LSEENDMetadata LSEENDModel::readMetadata(const Model& model) {
    const auto& meta = model.modelDescription().creatorDefinedMetadata;
    const auto it = meta.find("config");
    // A model without the `config` entry cannot be sized, so construction stops with an
    // initialization error.
    if (it == meta.end()) {
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    }
    LSEENDMetadata metadata = LSEENDMetadata::decode(it->second);
    // The configuration sizes every buffer, so a bad one is refused before anything is made.
    metadata.validate();
    return metadata;
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, ComputeUnits computeUnits)
    : LSEENDModel(loadFolder(modelURL, computeUnits)) {}

// readMetadata reads through model_, so model_ must be declared before metadata_ in the class for
// it to see the moved pointer.
LSEENDModel::LSEENDModel(std::shared_ptr<Model> model)
    : model_(std::move(model)), metadata_(readMetadata(*model_)) {}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<fs::path>& cacheDirectory, ComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& /*progressHandler*/) {
    // Uses the shared default models directory when no cache directory is given;
    // create_directories does nothing when the directory already exists.
    const fs::path models =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    fs::create_directories(models);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = models / folderName(repo);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto sub = subPath(repo);
    // With a sub path "x" and file name "y", the hub path is "x/y" and the model is expected at
    // repoFolder/x/y; without a sub path it is repoFolder/y.
    const std::string hubPath = sub ? std::string(*sub) + "/" + fileName : fileName;
    const fs::path modelURL = repoFolder / hubPath;

    // The error_code overload keeps exists from throwing; an error reads as absent, which leads to
    // a download and then to the second check.
    std::error_code ec;
    if (!fs::exists(modelURL, ec)) {
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " +
                      hubPath + "\u2026");
        DownloadUtils::downloadSubdirectory(repo, hubPath, repoFolder);
    }
    // Checked again, so a download that returns without producing the folder ends in an
    // initialization error naming the expected path.
    if (!fs::exists(modelURL, ec)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelURL.string() + ". " +
                                                "Expected HF path: " + hubPath);
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard lock(lock_);
    // The result provider is not read: the outputs land in the input's backings.
    (void)model_->prediction(input, input.predictionOptions());

    // Only frames after the warm-up are kept: chunkSize 10 with 3 warm-up frames yields 7 rows of
    // maxSpeakers values; a negative warm-up counts as 0.
    const std::int64_t chunk = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    const std::int64_t warmup = std::max<std::int64_t>(0, input.warmupFrames);
    const std::int64_t rows = chunk - warmup;
    // A warm-up that covers the whole chunk, or no speakers, gives an empty vector.
    if (rows < 1 || speakers < 1) return {};

    const auto& probs = input.outputProbs();
    const auto& strides = probs.strides();
    // Each frame is copied with one memcpy, which needs its speaker values adjacent in memory.
    if (strides.back() != 1) {
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " +
            platform::ml::describeShape(strides) + ".");
    }
    // strides[1] steps from one frame to the next and can differ from speakers, so source rows are
    // addressed by stride rather than by packed width.
    const std::int64_t rowStride = strides[1];
    const float* base = probs.dataAs<float>();
    // The result is packed row-major: speaker s of kept frame r is at r * speakers + s.
    std::vector<float> out(static_cast<std::size_t>(rows * speakers));
    for (std::int64_t r = 0; r < rows; ++r) {
        std::memcpy(out.data() + r * speakers, base + (warmup + r) * rowStride,
                    static_cast<std::size_t>(speakers) * sizeof(float));
    }
    return out;
}

}  // namespace sonaveil
