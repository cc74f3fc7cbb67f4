#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/ChunkEmbedding.hpp"
#include "sonaveil/diarization/online/PipelineTimings.hpp"
#include "sonaveil/diarization/online/TimedSpeakerSegment.hpp"

namespace sonaveil {

// The result of a diarization run.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id -> current embedding, when the producer exposes its database.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

}  // namespace sonaveil
