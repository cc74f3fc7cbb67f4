#include "sonaveil/diarization/offline/OfflineEmbeddingsExport.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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
        object["cluster"] = i < assignments.size() ? assignments[i] : -1;
        array.push_back(std::move(object));
    }
    const std::string bytes = json::dump(array);

    const std::filesystem::path destination = std::filesystem::absolute(path);
    struct stat info {};
    // The temporary file's commit would remove a folder standing at the destination.
    if (::stat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(),
                                "cannot write the embeddings export to " + path);
    }
    hub::TemporaryFile file(destination.parent_path());
    file.write(bytes);
    file.commit(destination);
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                       const std::vector<int>& assignments,
                                                       const AppLogger& logger) {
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
        rows.push_back({"S" + std::to_string(static_cast<long long>(assignments[i]) + 1),
                        static_cast<int>(e.chunkIndex), static_cast<int>(e.speakerIndex),
                        e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return rows;
}

}  // namespace sonaveil::OfflineEmbeddingsExport
