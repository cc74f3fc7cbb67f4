/*
 * Checks the JSON export of timed embeddings and their conversion to public rows. exportEmbeddings
 * writes an array with one object per embedding, joined to the cluster assignment at the same
 * index. It must leave any earlier file intact when serialization or writing fails.
 * buildPublicChunkEmbeddings turns the same pairs into rows carrying speaker ids. The tests use a
 * temporary directory, a recorded log and, for a mid-write failure, a death-test child limited in
 * file size.
 */
#include "sonaveil/diarization/offline/OfflineEmbeddingsExport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "TempDir.hpp"
#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"

namespace sonaveil {
namespace offlineembeddingsexport_test {

using namespace OfflineEmbeddingsExport;
using testing::hasLine;
using testing::RecordedLog;

// Values vary by index and speakerIndex runs backwards, so a mix-up between objects would show.
// The 1/3 in rho128 checks that doubles survive the round trip exactly.
std::vector<TimedEmbedding> threeEmbeddings() {
    std::vector<TimedEmbedding> out;
    for (int i = 0; i < 3; ++i) {
        TimedEmbedding e;
        e.chunkIndex = i;
        e.speakerIndex = 2 - i;
        e.startFrame = 10 * i;
        e.endFrame = 10 * i + 5;
        e.frameWeights = {0.5f, 1.0f};
        e.startTime = 0.1 * i;
        e.endTime = 0.1 * i + 0.7;
        e.embedding256 = {0.1f * static_cast<float>(i), -2.5f};
        e.rho128 = {1.0 / 3.0, static_cast<double>(i)};
        out.push_back(e);
    }
    return out;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OfflineEmbeddingsExportTest, WritesOneObjectPerEmbedding) {
    testsupport::TempDir dir;
    const auto path = (dir.path() / "embeddings.json").string();
    RecordedLog log;
    const AppLogger logger("OfflineDiarizer");
    const auto embeddings = threeEmbeddings();
    // Two assignments for three embeddings, so the third object gets cluster -1.
    exportEmbeddings(embeddings, {0, 1}, path, logger);
    EXPECT_TRUE(hasLine(log, SystemLogType::info, "Exported 3 embeddings to " + path));

    const auto json = nlohmann::json::parse(contents(path));
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& object = json[i];
        const auto& e = embeddings[i];
        EXPECT_EQ(object.size(), 9u) << "no frameWeights";
        EXPECT_FALSE(object.contains("frameWeights"));
        EXPECT_EQ(object["chunkIndex"], e.chunkIndex);
        EXPECT_EQ(object["speakerIndex"], e.speakerIndex);
        EXPECT_EQ(object["startFrame"], e.startFrame);
        EXPECT_EQ(object["endFrame"], e.endFrame);
        EXPECT_EQ(object["startTime"].get<double>(), e.startTime);
        EXPECT_EQ(object["endTime"].get<double>(), e.endTime);
        EXPECT_EQ(object["embedding256"].get<std::vector<float>>(), e.embedding256);
        EXPECT_EQ(object["rho128"].get<std::vector<double>>(), e.rho128);
        EXPECT_EQ(object["cluster"], i < 2 ? static_cast<int>(i) : -1);
    }
    const auto files = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

// In a child process: an export that may write files of 64 bytes at most; exits 0 when the
// export reports the failed write.
void exportWithSmallFileLimit(const std::string& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ first makes a write past the 64-byte limit fail with an error instead of
    // killing the child.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
        exportEmbeddings(threeEmbeddings(), {1, 1, 1}, path, AppLogger("OfflineDiarizer"));
    } catch (const std::system_error&) {
        // _Exit ends the child at once, without running destructors or exit handlers.
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(OfflineEmbeddingsExportTest, FailuresLeaveTheEarlierExport) {
    testsupport::TempDir dir;
    const auto path = (dir.path() / "embeddings.json").string();
    const AppLogger logger("OfflineDiarizer");
    exportEmbeddings(threeEmbeddings(), {0, 1, 0}, path, logger);
    const std::string earlier = contents(path);

    auto broken = threeEmbeddings();
    // A NaN in one embedding makes the export throw std::domain_error, and the earlier file must
    // stay unchanged.
    broken[1].rho128[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(exportEmbeddings(broken, {0, 1, 0}, path, logger), std::domain_error);
    EXPECT_EQ(contents(path), earlier);

    // A write that fails part-way (files limited to 64 bytes) must not cut the earlier export.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the vector library runs threads
    // Exit code 0 shows the failed write surfaced as std::system_error; the read that follows
    // shows it did not replace the earlier file.
    EXPECT_EXIT(exportWithSmallFileLimit(path), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(path), earlier);

    const auto missing = (dir.path() / "missing" / "embeddings.json").string();
    EXPECT_THROW(exportEmbeddings(threeEmbeddings(), {}, missing, logger), std::system_error);
    // The missing parent folder is not created by the failed export.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    // A folder at the path is refused, not replaced.
    const auto folder = dir.path() / "folder";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "keep.txt") << "x";
    EXPECT_THROW(exportEmbeddings(threeEmbeddings(), {}, folder.string(), logger),
                 std::system_error);
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
}

TEST(OfflineEmbeddingsExportTest, PublicChunkEmbeddings) {
    RecordedLog log;
    const AppLogger logger("OfflineDiarizer");
    const auto embeddings = threeEmbeddings();
    const auto rows = buildPublicChunkEmbeddings(embeddings, {0, 1, 0}, logger);
    ASSERT_EQ(rows.size(), 3u);
    // Cluster k maps to the id "S" followed by k + 1, so clusters 0, 1, 0 give S1, S2, S1.
    const std::vector<std::string> ids = {"S1", "S2", "S1"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].speakerId, ids[i]);
        EXPECT_EQ(rows[i].chunkIndex, embeddings[i].chunkIndex);
        EXPECT_EQ(rows[i].speakerIndex, embeddings[i].speakerIndex);
        EXPECT_EQ(rows[i].startTimeSeconds, embeddings[i].startTime);
        EXPECT_EQ(rows[i].endTimeSeconds, embeddings[i].endTime);
        EXPECT_EQ(rows[i].embedding256, embeddings[i].embedding256);
        EXPECT_EQ(rows[i].rho128, embeddings[i].rho128);
    }
    // A count mismatch yields no rows at all, logged as an error, rather than a partial pairing.
    EXPECT_TRUE(buildPublicChunkEmbeddings(embeddings, {0, 1}, logger).empty());
    EXPECT_TRUE(hasLine(log, SystemLogType::error,
                        "buildPublicChunkEmbeddings: timedEmbeddings.count (3) != "
                        "assignments.count (2); chunkEmbeddings will be empty"));
}

}  // namespace offlineembeddingsexport_test
}  // namespace sonaveil
