#pragma once

#include <filesystem>

namespace sonaveil {

// Where the segmentation and embedding models of the online diarizer live.
struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

}  // namespace sonaveil
