#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonaveil {

// One local speaker's embedding in one audio chunk, with its projection into the PLDA space.
struct ChunkEmbedding {
    std::string speakerId;
    int chunkIndex = 0;
    int speakerIndex = 0;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    // A JSON object with the seven field names as keys.
    std::string toJson() const;
    // Throws DecodingError naming the key that is missing or of the wrong type.
    static ChunkEmbedding fromJson(std::string_view json);

    bool operator==(const ChunkEmbedding&) const = default;
};

}  // namespace sonaveil
