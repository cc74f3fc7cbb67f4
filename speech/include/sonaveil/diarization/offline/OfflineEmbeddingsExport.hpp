#pragma once
// The optional outputs of an offline run that expose each (chunk, local speaker) embedding with
// the speaker it was assigned to: a JSON export file and the result's chunk embeddings.
#include <string>
#include <vector>

#include "sonaveil/diarization/offline/TimedEmbedding.hpp"
#include "sonaveil/diarization/online/ChunkEmbedding.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::OfflineEmbeddingsExport {

// Writes one JSON object per timed embedding, with the assignment at its position (-1 past the
// end of `assignments`), to `path`. The file is written beside the destination and renamed
// over it, so a failure leaves an earlier export as it was. Throws std::domain_error for a
// non-finite value, std::system_error when the file cannot be written (a missing folder is not
// created; a folder at the path is an error).
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                      const std::vector<int>& assignments, const std::string& path,
                      const AppLogger& logger);

// One row per timed embedding, speaker "S<assignment+1>"; empty, with a warning, when the two
// lists differ in length.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                       const std::vector<int>& assignments,
                                                       const AppLogger& logger);

}  // namespace sonaveil::OfflineEmbeddingsExport
