/*
 * Tests OfflineDiarizerModels::readPldaPsi, which finds a PLDA parameters file under a base folder
 * and decodes its psi tensor from Base64 little-endian floats into doubles. The tests cover the
 * order in which candidate paths are searched, accepted and rejected Base64 text, malformed JSON
 * structure, and text that is not JSON.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "TempDir.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerModels.hpp"

namespace sonaveil {
namespace offlinediarizermodels_test {

namespace fs = std::filesystem;

// Creates the parent folders first, so nested candidate paths can be written directly.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string psiFile(const std::string& base64) {
    // Builds a document with an unrelated top-level key and a fixed shape of [2]. The "six bytes"
    // case yields one value, so the decoded length follows the data rather than this shape field.
    return R"({"other": 1, "tensors": {"psi": {"shape": [2], "data_base64": ")" + base64 + R"("}}})";
}

// 1.5f and -2.0f as little-endian bytes, in Base64.
constexpr const char* twoValues = "AADAPwAAAMA=";

// Candidates are searched in the listed order, and the first one present wins even when every
// later one holds a different value.
TEST(OfflineDiarizerModelsTest, ThePsiVectorComesFromTheFirstParametersFileFound) {
    const std::vector<std::string> candidates = {
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json",
        "speaker-diarization-offline/plda-parameters.json"};
    // Each candidate alone is found; with every later one present too, it still wins.
    for (std::size_t first = 0; first < candidates.size(); ++first) {
        SCOPED_TRACE(candidates[first]);
        testsupport::TempDir base;
        // The first candidate holds the two-value data, so the expected {1.5, -2.0} can only come
        // from it.
        write(base.path() / candidates[first], psiFile(twoValues));
        for (std::size_t later = first + 1; later < candidates.size(); ++later) {
            write(base.path() / candidates[later], psiFile("AACAPw=="));  // 1.0f
        }
        EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(base.path()), (std::vector<double>{1.5, -2.0}));
    }
    testsupport::TempDir empty;
    try {
        (void)OfflineDiarizerModels::readPldaPsi(empty.path());
        FAIL();
    } catch (const OfflineDiarizationError& e) {
        // A folder with no candidate gives a detail message naming the searched base folder.
        EXPECT_EQ(std::string(e.detail()), "PLDA parameters file not found in " + empty.path().string());
    }
}

// Each case either decodes to the listed psi or fails with processingFailed and the listed detail.
// An empty psi in a case means failure is expected.
TEST(OfflineDiarizerModelsTest, PsiDocuments) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<double> psi;  // empty: fails with `error`
        std::string error;
    };
    const std::string undecodable = "Failed to decode PLDA psi parameters";
    // The documents cover line breaks inside the Base64, which are skipped, and trailing bytes
    // that do not fill a whole four-byte float, which are dropped. Data too short for one float is
    // an empty tensor, a different error from the undecodable cases: a wrong top-level type, psi
    // not an object, missing or non-text data, a length not a multiple of four, and misplaced or
    // excess padding.
    const std::vector<Case> cases = {
        {"line breaks", psiFile("AADA\\nPwAA\\r\\nAMA="), {1.5, -2.0}, ""},
        {"six bytes", psiFile("AADAPwAA"), {1.5}, ""},
        {"three bytes", psiFile("AADA"), {}, "PLDA psi tensor is empty"},
        {"list at the top", "[" + psiFile(twoValues) + "]", {}, undecodable},
        {"psi not an object", R"({"tensors": {"psi": []}})", {}, undecodable},
        {"no data", R"({"tensors": {"psi": {}}})", {}, undecodable},
        {"data not text", R"({"tensors": {"psi": {"data_base64": 3}}})", {}, undecodable},
        {"length not a multiple of four", psiFile("AADAPwA"), {}, undecodable},
        {"padding inside", psiFile("AA=APwAA"), {}, undecodable},
        {"three padding characters", psiFile("AADAP==="), {}, undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir base;
        write(base.path() / "plda-parameters.json", c.document);
        if (!c.psi.empty()) {
            EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(base.path()), c.psi);
            continue;
        }
        try {
            (void)OfflineDiarizerModels::readPldaPsi(base.path());
            ADD_FAILURE() << "expected a failure";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_EQ(e.detail(), c.error);
        }
    }
}

// Text that does not parse as JSON lets the parser's own exception through, not wrapped in
// OfflineDiarizationError.
TEST(OfflineDiarizerModelsTest, TextThatIsNotJsonFailsWithTheParserError) {
    testsupport::TempDir base;
    write(base.path() / "plda-parameters.json", "{not json");
    EXPECT_THROW((void)OfflineDiarizerModels::readPldaPsi(base.path()), std::exception);
    try {
        (void)OfflineDiarizerModels::readPldaPsi(base.path());
    } catch (const OfflineDiarizationError&) {
        ADD_FAILURE() << "the parser's own error is expected";
    } catch (const std::exception&) {
    }
}

}  // namespace offlinediarizermodels_test
}  // namespace sonaveil
