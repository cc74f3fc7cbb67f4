#pragma once
// Files of the Kokoro engine for tests: voice packs whose rows can be told apart, and
// repository folders that pass the presence check.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

namespace sonaveil::kokorotest {

namespace fs = std::filesystem;

// The text of what f throws ("no error" when it returns).
template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A voice pack whose row r holds base + r in its timbre half and base + 1000 + r in its
// prosody half.
inline std::string voicePackBytes(float base = 0) {
    std::vector<float> values(DedaduRavVoicePack::valueCount);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto row = base + static_cast<float>(k / 256);
        values[k] = (k % 256) < 128 ? row : 1000.0f + row;
    }
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline void writeFileBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A repository folder that passes the presence check: empty stage folders, the vocabulary
// and the default voice.
inline void writeRepoFolder(const fs::path& repo, DedaduRavVariant variant,
                            const std::string& vocabJson) {
    for (const DedaduRavStage stage : allDedaduRavStages())
        fs::create_directories(repo / modelFileName(stage));
    writeFileBytes(repo / "vocab.json", vocabJson);
    if (variant == DedaduRavVariant::english) {
        writeFileBytes(repo / "af_heart.bin", voicePackBytes());
    } else {
        writeFileBytes(repo / "voices" / "zf_001.bin", voicePackBytes());
        fs::create_directories(repo / "g2pw" / "g2pw.mlmodelc");
    }
}

// The error f throws; a test failure when it throws none.
template <class F>
RavareDerIduzi caughtError(F&& f) {
    try {
        f();
    } catch (const RavareDerIduzi& e) {
        return e;
    }
    ADD_FAILURE() << "no RavareDerIduzi";
    return RavareDerIduzi::downloadFailed("none");
}

}  // namespace sonaveil::kokorotest
