/*
 * Prepares extracted embeddings and their cluster assignments for outside use. `exportEmbeddings`
 * writes every embedding, with its times, vectors and cluster, as one JSON array to a file and
 * logs the count. `buildPublicChunkEmbeddings` turns the same pairs into `ChunkEmbedding` rows
 * labelled by cluster. The two functions treat a size mismatch differently.
 */
#include "sonaveil/diarization/offline/OfflineEmbeddingsExport.hpp"

#include <filesystem>

#include "foundation/HubFiles.hpp"
#include "foundation/JsonFields.hpp"

namespace sonaveil::OfflineEmbeddingsExport {

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                      const std::vector<int>& assignments, const std::string& path,
                      const AppLogger& logger) {
    json::Json array = json::Json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        json::Json object = json::Json::object();
        object["chunkIndex"] = e.chunkIndex;
        object["speakerIndex"] = e.speakerIndex;
        object["startFrame"] = e.startFrame;
        object["endFrame"] = e.endFrame;
        object["startTime"] = json::doubleJson(e.startTime, "startTime");
        object["endTime"] = json::doubleJson(e.endTime, "endTime");
        object["embedding256"] = json::floatArrayJson(e.embedding256, "embedding256");
        object["rho128"] = json::doubleArrayJson(e.rho128, "rho128");
        // An embedding past the end of the assignments is exported with cluster -1 rather than
        // failing.
        object["cluster"] = i < assignments.size() ? assignments[i] : -1;
        array.push_back(std::move(object));
    }
    const std::string bytes = json::dump(array);

    hub::writeChosenFile(path, bytes, "cannot write the embeddings export to " + path);
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                       const std::vector<int>& assignments,
                                                       const AppLogger& logger) {
    // Unlike the export, a size mismatch here yields no rows at all, only a warning.
    if (embeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" +
                       std::to_string(embeddings.size()) + ") != assignments.count (" +
                       std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> rows;
    rows.reserve(embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // The label is the cluster plus one, widened first so the addition cannot overflow `int`.
        // Cluster 0 becomes "S1", and -1 becomes "S0".
        rows.push_back({"S" + std::to_string(static_cast<long long>(assignments[i]) + 1),
                        static_cast<int>(e.chunkIndex), static_cast<int>(e.speakerIndex),
                        e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return rows;
}

}  // namespace sonaveil::OfflineEmbeddingsExport
