/*
 * Tests how Qwen3AsrModels assembles a model folder: compiling a package to its compiled form once
 * and reusing it, naming the first missing file, parsing the vocabulary into id-to-token entries,
 * and validating the embedding table and reading only the rows asked for. A fake hub fixture then
 * serves a model set, so the tests can check where downloads land, the default cache folder under
 * XDG_DATA_HOME, skipping files already present and forced replacement. The last test compiles a
 * package-only encoder and feeds it to a transcription.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrModels.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "PageResidency.hpp"
#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"
#include "ml/MLError.hpp"
#include "ml/ModelCompiler.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An 8-byte header of two 32-bit sizes plus 151936 × 1024 values of 2 bytes: 8 + 311164928 =
// 311164936.
constexpr std::uint64_t kTableBytes = 311164936;

// Creates missing parent folders first; the stream is a temporary, so the file is flushed and
// closed at the end of the statement.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A complete folder: both networks compiled, the sparse table and the vocabulary.
void writeModelFolder(const fs::path& folder) {
    test::writeCompiledModel(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    test::writeCompiledModel(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    test::writeSparseEmbeddingTable(folder / "qwen3_asr_embeddings.bin", test::usedTokenIds());
    writeText(folder / "vocab.json", test::vocabularyJson());
}

// Returns the Qwen3AsrError the body throws so its kind and message can be checked; any other
// exception type propagates and fails the test.
template <class Body>
Qwen3AsrError qwen3Error(Body body) {
    try {
        body();
    } catch (const Qwen3AsrError& e) {
        return e;
    }
    // ADD_FAILURE marks the test failed but continues, so a value must still be returned to the
    // caller's checks.
    ADD_FAILURE() << "no Qwen3AsrError";
    return Qwen3AsrError::invalidVocabulary();
}

// Installs a compiler that "compiles" a package by copying its "program" folder.
class CountingCompiler {
  public:
    // Installs the compile hook for the object's lifetime; each call counts itself, copies the
    // package's program folder to a new numbered folder in scratch and returns that folder as the
    // compiled output.
    explicit CountingCompiler(fs::path scratch) : scratch_(std::move(scratch)) {
        ml::ModelCompiler::install([this](const fs::path& package) {
            ++calls;
            const fs::path out = scratch_ / ("compiled-" + std::to_string(calls));
            fs::copy(package / "program", out, fs::copy_options::recursive);
            return out;
        });
    }
    // Installing an empty function removes the hook, so later tests run without a compiler.
    ~CountingCompiler() { ml::ModelCompiler::install({}); }
    int calls = 0;

  private:
    fs::path scratch_;
};

TEST(Qwen3AsrModels, APackageIsCompiledOnceAndKeptCompiled) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "models";
    writeModelFolder(folder);
    fs::remove_all(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    // Only the encoder is left as a package, whose program folder holds a compiled model for the
    // counting compiler to copy.
    test::writeCompiledModel(folder / "qwen3_asr_audio_encoder_v2.mlpackage" / "program");
    CountingCompiler compiler(dir.path());

    const auto models = Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly);
    // One package means one compile; the compiled folder lands beside the package, the package is
    // kept, and the numbered scratch copy is not left behind.
    EXPECT_EQ(compiler.calls, 1);
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlpackage"));
    EXPECT_FALSE(fs::exists(dir.path() / "compiled-1")) << "the temporary folder stays behind";
    ASSERT_TRUE(models.audioEncoder && models.decoderStateful && models.embeddingWeights);
    EXPECT_EQ(models.audioEncoder->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.vocabulary.at(300), "\u0120alpha");

    // The second load finds the compiled folder present and does not call the compiler.
    Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(compiler.calls, 1);
}

TEST(Qwen3AsrModels, MissingFilesAreNamed) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    writeModelFolder(folder);
    // An empty package folder cannot be compiled.
    fs::remove_all(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    fs::create_directories(folder / "qwen3_asr_decoder_stateful.mlpackage");
    try {
        // With no compiler installed, an empty package fails with MLError compilationFailed rather
        // than a missing-file error.
        Qwen3AsrModels::load(folder, ml::ComputeUnits::all);
        FAIL() << "a package was loaded without a compiler";
    } catch (const ml::MLError& e) {
        EXPECT_EQ(e.kind(), ml::MLError::Kind::compilationFailed);
    }
    fs::remove_all(folder / "qwen3_asr_decoder_stateful.mlpackage");
    // With neither form present, the error names the decoder without any extension.
    auto e = qwen3Error([&] { Qwen3AsrModels::load(folder, ml::ComputeUnits::all); });
    EXPECT_EQ(e.kind(), Qwen3AsrError::Kind::modelNotFound);
    EXPECT_STREQ(e.what(), "Qwen3-ASR model not found: qwen3_asr_decoder_stateful");

    test::writeCompiledModel(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    // With vocab.json missing it is named; once the embedding table is also removed the table is
    // named instead, so the table is checked before the vocabulary.
    fs::remove(folder / "vocab.json");
    e = qwen3Error([&] { Qwen3AsrModels::load(folder, ml::ComputeUnits::all); });
    EXPECT_STREQ(e.what(), "Qwen3-ASR model not found: vocab.json");
    fs::remove(folder / "qwen3_asr_embeddings.bin");
    e = qwen3Error([&] { Qwen3AsrModels::load(folder, ml::ComputeUnits::all); });
    EXPECT_STREQ(e.what(), "Qwen3-ASR model not found: qwen3_asr_embeddings.bin");
}

TEST(Qwen3AsrModels, VocabularyMustMapTokensToIntegers) {
    test::TempDir dir;
    const fs::path file = dir.path() / "vocab.json";
    // Refused in turn: a top-level array, a string id, a fractional id and an id beyond the signed
    // 64-bit range, each as invalidVocabulary.
    for (const char* bad :
         {"[\"a\", \"b\"]", "{\"a\": \"1\"}", "{\"a\": 1.5}", "{\"a\": 18446744073709551615}"}) {
        writeText(file, bad);
        EXPECT_EQ(qwen3Error([&] { Qwen3AsrModels::loadVocabulary(file); }).kind(),
                  Qwen3AsrError::Kind::invalidVocabulary)
            << bad;
    }
    // Malformed JSON throws, but the test only requires some std::exception, not a Qwen3AsrError.
    writeText(file, "{\"a\": 1");
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(file), std::exception);
    writeText(file, "{\"\u0120a\": 7, \"b\": -3}");
    const auto vocabulary = Qwen3AsrModels::loadVocabulary(file);
    EXPECT_EQ(vocabulary.at(7), "\u0120a");
    EXPECT_EQ(vocabulary.at(-3), "b");
}

// Each case fails one check, showing the order: a file shorter than the 8-byte header, then vocab
// size, then hidden size (a header-only file fails here, not on size), then total size.
TEST(Qwen3AsrModels, EmbeddingFileChecksComeInOrder) {
    test::TempDir dir;
    const fs::path file = dir.path() / "table.bin";
    // Packs the header as two native-order 32-bit integers, vocab size first, then hidden size.
    const auto header = [](std::uint32_t vocab, std::uint32_t hidden) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &vocab, 4);
        std::memcpy(bytes.data() + 4, &hidden, 4);
        return bytes;
    };
    const struct {
        std::string content;
        std::uint64_t size;  // extended sparsely to this size when larger than the content
        Qwen3AsrError::Kind kind;
        const char* text;
    } cases[] = {
        {"", 0, Qwen3AsrError::Kind::invalidVocabulary, "Invalid vocabulary file"},
        {"1234567", 7, Qwen3AsrError::Kind::invalidVocabulary, "Invalid vocabulary file"},
        {header(1000, 1024), kTableBytes, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding vocab size 1000 != config 151936"},
        {header(151936, 896), 8, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding hidden size 896 != config 1024"},
        {header(151936, 1024), kTableBytes - 1, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
    };
    for (const auto& c : cases) {
        writeText(file, c.content);
        // resize_file extends the file past its content with holes, so the full-size cases need
        // little real data, and leaves the short cases at their written size.
        fs::resize_file(file, c.size);
        const auto e = qwen3Error([&] { EmbeddingWeights weights(file); });
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_STREQ(e.what(), c.text);
    }
    // A missing file surfaces as std::system_error, not as a Qwen3AsrError.
    EXPECT_THROW(EmbeddingWeights(dir.path() / "missing.bin"), std::system_error);
}

TEST(Qwen3AsrModels, LookupsWidenOnlyTheRowsAskedFor) {
    test::TempDir dir;
    const fs::path file = dir.path() / "table.bin";
    // Only rows 0, 300 and 151935 are written; the rest of the file stays holes.
    test::writeSparseEmbeddingTable(file, {0, 300, 151935});
    // Drop the written pages from the cache, so residency shows what the lookups read.
    {
        // fdatasync writes the pages back first, since POSIX_FADV_DONTNEED does not drop dirty
        // pages.
        const int fd = ::open(file.c_str(), O_RDONLY);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    const EmbeddingWeights weights(file);
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);
    // data() spans the whole file, header included.
    EXPECT_EQ(weights.data().size(), kTableBytes);

    // -1 and 151936 lie outside 0..151935 and come back as zero rows rather than errors; every
    // returned row still holds 1024 floats.
    const std::int32_t ids[] = {-1, 151936, 300, 151935};
    const auto rows = weights.embeddings(ids);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) ASSERT_EQ(row.size(), 1024u);
    EXPECT_EQ(rows[0], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0f));
    // The synthetic writer's values identify the row (300 reads 300 and 1, 151935 reads 151 and
    // 935), so these show the right rows were widened.
    EXPECT_EQ(rows[2][1], 300.0f);
    EXPECT_EQ(rows[2][2], 1.0f);
    EXPECT_EQ(rows[3][0], 151.0f);
    EXPECT_EQ(rows[3][1], 935.0f);
    // The single-id lookup treats -1 the same way.
    EXPECT_EQ(weights.embedding(-1), std::vector<float>(1024, 0.0f));
    // Far below the 75,968 pages of the table: the rows looked up and the kernel's read-ahead.
    EXPECT_LT(testsupport::residentPages(weights.data()), 75968u / 4);
}

// The hub serves both networks, the vocabulary and a placeholder table under "f32/".
class Qwen3DownloadTest : public hubtest::HubFixture {
  protected:
    // Publishes the model set under the f32 folder of a fake repo and points XDG_DATA_HOME into
    // the sandbox so the default cache folder is made there; TearDown unsets it.
    void SetUp() override {
        HubFixture::SetUp();
        const fs::path source = sandbox_.path() / "source";
        test::writeCompiledModel(source / "qwen3_asr_audio_encoder_v2.mlmodelc");
        test::writeCompiledModel(source / "qwen3_asr_decoder_stateful.mlmodelc");
        writeText(source / "qwen3_asr_embeddings.bin", "placeholder table");
        writeText(source / "vocab.json", test::vocabularyJson());
        hubtest::FakeRepo repo("Veltrion/qwen3-asr-0.6b-coreml");
        repo.folder("f32", source);
        repo.publish(server());
        ::setenv("XDG_DATA_HOME", (sandbox_.path() / "data").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        HubFixture::TearDown();
    }
    // Counts only file downloads, recognised by /resolve/ in the request key, and ignores other
    // requests.
    std::size_t fileRequests() {
        std::size_t n = 0;
        for (const auto& key : server().requestKeys())
            n += key.find("/resolve/") != std::string::npos;
        return n;
    }
};

TEST_F(Qwen3DownloadTest, ANamedFolderReceivesTheModelFolderUnlessItIsOne) {
    const fs::path custom = models() / "custom";
    // A folder that does not end in qwen3-asr-0.6b/f32 gets those two levels appended.
    const fs::path landed = Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom);
    EXPECT_EQ(landed, custom / "qwen3-asr-0.6b" / "f32");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(landed));
    EXPECT_EQ(hubtest::readFile(landed / "qwen3_asr_embeddings.bin"), "placeholder table");
    EXPECT_THAT(log().messages("Qwen3AsrModels"),
                Contains("Successfully downloaded Qwen3-ASR f32 models"));

    // A folder that already ends with the variant's folder is the model folder itself.
    const fs::path exact = models() / "other" / "qwen3-asr-0.6b" / "f32";
    // The trailing empty component only adds a separator; the path is still taken as the model
    // folder and no nested copy is made.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, exact / ""), exact);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(exact));
    EXPECT_FALSE(fs::exists(exact / "qwen3-asr-0.6b"));

    // Loading from where the files landed reaches the placeholder table.
    const auto e = qwen3Error([&] {
        // downloadAndLoad loads from where the files landed, so the served placeholder text is
        // read as an embedding header and fails the vocab-size check.
        Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant::f32, models() / "third",
                                        ml::ComputeUnits::cpuOnly);
    });
    EXPECT_STREQ(e.what(), "Generation failed: Embedding vocab size 1667329136 != config 151936");
}

TEST_F(Qwen3DownloadTest, PresentFilesNeedNoRequestAndForceRemovesOnlyTheFolder) {
    // The default folder is XDG_DATA_HOME/Sonaveil/Models/qwen3-asr-0.6b/f32.
    const fs::path folder = Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32);
    EXPECT_EQ(folder, sandbox_.path() / "data" / "Sonaveil" / "Models" / "qwen3-asr-0.6b" / "f32");
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
    server().clearRequests();
    log().clear();
    // With all files present, the second call makes no request and logs where they are.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
    EXPECT_TRUE(server().requestKeys().empty());
    EXPECT_THAT(log().messages("Qwen3AsrModels"),
                Contains("Qwen3-ASR f32 models already present at: " + folder.string()));

    // The model folder is a link to a folder outside: a forced download removes the link only.
    const fs::path linkedTo = outside() / "linked";
    hubtest::writeFile(linkedTo / "vocab.json", "{}");
    const fs::path target = models() / "qwen3-asr-0.6b" / "f32";
    fs::create_directories(target.parent_path());
    // target is a link to a folder outside the models tree that holds only a vocab.json.
    fs::create_directory_symlink(linkedTo, target);
    outsideBefore_ = hubtest::snapshot(outside());
    writeText(models() / "qwen3-asr-0.6b" / "keep.txt", "neighbour");
    // force replaces the link with a real folder of downloaded files, the sibling keep.txt
    // survives, so only the target was removed, and the file requests show a real download.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target, true), target);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
    EXPECT_TRUE(fs::exists(models() / "qwen3-asr-0.6b" / "keep.txt"));
    EXPECT_GT(fileRequests(), 0u);
}

// The downloader fetches the compiled folders a model set names, so the package form arrives by
// other means: here it replaces the downloaded encoder.
TEST_F(Qwen3DownloadTest, AnEncoderPresentOnlyAsAPackageIsCompiledOnceBesideItAndTranscribes) {
    // The downloaded compiled encoder is replaced by a package, and the placeholder table by a
    // full-size sparse one so loading passes the embedding checks.
    const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::f32, models());
    fs::remove_all(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    test::writeEncoderPackage(folder / "qwen3_asr_audio_encoder_v2.mlpackage");
    // The served table is a placeholder; the full-size one is written here, sparsely.
    test::writeSparseEmbeddingTable(folder / "qwen3_asr_embeddings.bin", test::usedTokenIds());

    log().clear();
    // Loading compiles the package beside itself, logs the compile and its duration, and keeps the
    // package folder.
    Qwen3AsrModels models = Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly);
    const auto messages = log().messages("Qwen3AsrModels");
    EXPECT_THAT(messages,
                Contains("Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."));
    EXPECT_THAT(messages, Contains(StartsWith("  qwen3_asr_audio_encoder_v2: compiled in ")));
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc" / "model.mil"));
    EXPECT_TRUE(
        fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_TRUE(fs::is_directory(folder / "qwen3_asr_audio_encoder_v2.mlpackage"));

    // The compiled encoder feeds the scripted decoder of the tests.
    models.decoderStateful = test::makeQwen3Decoder(test::wordsPerChunk());
    Qwen3AsrManager manager;
    manager.setModels(models);
    EXPECT_EQ(manager.transcribe(test::noise(40000), std::optional<std::string>(), 64),
              "alpha bravo half");

    log().clear();
    // A second load finds the compiled encoder and logs no compilation.
    Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly);
    EXPECT_THAT(log().messages("Qwen3AsrModels"), Not(Contains(HasSubstr("Compiling"))));
}

}  // namespace
}  // namespace sonaveil
