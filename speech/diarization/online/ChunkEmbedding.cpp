/*
 * Round-trips one chunk's speaker record through JSON: toJson writes its seven fields, and
 * fromJson requires an object and reads the same keys back, each with the matching typed reader.
 */
#include "sonaveil/diarization/online/ChunkEmbedding.hpp"

#include <limits>

#include "foundation/JsonFields.hpp"

namespace sonaveil {
namespace {

int readIndex(const json::Json& object, const char* key) {
    // The value is read as 64-bit so that an index outside int range can be detected and reported
    // through dataCorrupted before the narrowing cast.
    const std::int64_t value = json::readInt64(object, key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        json::dataCorrupted(key, "does not fit in an integer");
    }
    return static_cast<int>(value);
}

}  // namespace

std::string ChunkEmbedding::toJson() const {
    json::Json j = json::Json::object();
    j["speakerId"] = speakerId;
    j["chunkIndex"] = chunkIndex;
    j["speakerIndex"] = speakerIndex;
    // Numeric fields go through helpers that take the key as well as the value.
    j["startTimeSeconds"] = json::doubleJson(startTimeSeconds, "startTimeSeconds");
    j["endTimeSeconds"] = json::doubleJson(endTimeSeconds, "endTimeSeconds");
    j["embedding256"] = json::floatArrayJson(embedding256, "embedding256");
    j["rho128"] = json::doubleArrayJson(rho128, "rho128");
    return json::dump(j);
}

ChunkEmbedding ChunkEmbedding::fromJson(std::string_view text) {
    const json::Json j = json::parse(text);
    json::requireObject(j, "ChunkEmbedding");
    ChunkEmbedding e;
    e.speakerId = json::readString(j, "speakerId");
    e.chunkIndex = readIndex(j, "chunkIndex");
    e.speakerIndex = readIndex(j, "speakerIndex");
    e.startTimeSeconds = json::readDouble(j, "startTimeSeconds");
    e.endTimeSeconds = json::readDouble(j, "endTimeSeconds");
    e.embedding256 = json::readFloatArray(j, "embedding256");
    e.rho128 = json::readDoubleArray(j, "rho128");
    return e;
}

}  // namespace sonaveil
