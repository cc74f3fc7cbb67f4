// Tiny generated Whisper models load and decode through whisper.cpp's real path: context
// without state, one state, whisper_full_with_state.

#include <gtest/gtest.h>
#include <whisper.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FileModes.hpp"
#include "TestModels.hpp"
#include "system/System.hpp"

namespace {

namespace fs = std::filesystem;
using parlowen::testmodel::kEnglishVocabSize;
using parlowen::testmodel::kMultilingualVocabSize;
using parlowen::testmodel::ModelWriteError;
using parlowen::testsupport::makeTinyWhisperModel;
using parlowen::testsupport::ModelOutput;
using parlowen::testsupport::readFile;
using parlowen::testsupport::TinyWhisperOptions;

struct ContextDeleter {
    void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
    void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

class WhisperModelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { parlowen::testsupport::silenceWhisperLogs(); }

    void SetUp() override {
        // mkdtemp needs a writable buffer ending in six X characters and replaces them in place,
        // which is why the pattern is edited through data() and then stored; on failure it returns
        // null and the ASSERT stops the test before dir_ is set.
        std::string pattern = (fs::temp_directory_path() / "whisper-model-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes the folder and every model written into it, whether the test passed or failed.
    void TearDown() override { fs::remove_all(dir_); }

    // Loads without a state, so every caller must create one with whisper_init_state before
    // decoding; an unloadable file gives an empty pointer, which the tests check with ASSERT_NE.
    static ContextPtr load(const fs::path& model) {
        // Defaults as dictation uses them: GPU requested (CPU here), flash attention on.
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = true;
        params.flash_attn = true;
        return ContextPtr(whisper_init_from_file_with_params_no_state(model.c_str(), params));
    }

    static std::string transcribe(whisper_context* ctx, whisper_state* state,
                                  whisper_full_params params) {
        // The tone is sampled at WHISPER_SAMPLE_RATE, the rate whisper.cpp expects its input in,
        // so the decoder sees it as real-time audio.
        const std::vector<float> audio = parlowen::testmodel::toneSamples(WHISPER_SAMPLE_RATE);
        // EXPECT rather than ASSERT is used here and below because gtest's ASSERT macros can only
        // be used in functions that return void.
        EXPECT_EQ(whisper_full_with_state(ctx, state, params, audio.data(),
                                          static_cast<int>(audio.size())),
                  0);
        std::string text;
        // Results live in the state passed in, so segments are read from it rather than from the
        // context.
        const int segments = whisper_full_n_segments_from_state(state);
        EXPECT_GE(segments, 0);
        for (int i = 0; i < segments; ++i) {
            const char* segment = whisper_full_get_segment_text_from_state(state, i);
            EXPECT_NE(segment, nullptr);
            // A null segment is reported by the EXPECT above and skipped, so the text is never
            // built from a null pointer.
            if (segment != nullptr) text += segment;
        }
        return text;
    }

    fs::path dir_;
};

// Two threads where the library may use them (one under the thread sanitizer).
int decodingThreads() { return std::min(2, platform::system::libraryComputeThreads()); }

// Greedy decoding with console printing turned off, so the test log holds only test results.
whisper_full_params greedy() {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = decodingThreads();
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    return p;
}

// The settings dictation decodes with: beam search, sampling temperature and fallback,
// one segment for short input, automatic language.
whisper_full_params beamSearch() {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.n_threads = decodingThreads();
    p.beam_search.beam_size = 5;
    p.beam_search.patience = -1.0f;
    p.language = nullptr;
    p.no_context = true;
    p.single_segment = true;
    p.suppress_blank = true;
    p.suppress_nst = true;
    // With a starting temperature of 0.2 and a step of 0.2, each fallback retry raises the
    // temperature by 0.2 when the entropy or log-probability thresholds below are not met.
    p.temperature = 0.2f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.3f;
    p.print_progress = false;
    return p;
}

// One decoding scenario: what the generated model is built to emit, which vocabulary it has,
// greedy or beam search, and the exact text expected.
struct DecodeCase {
    const char* name;
    ModelOutput output;
    bool multilingual;
    bool beam;
    const char* expected;  // nullptr: any text (a random model's output is not words)
};

TEST_F(WhisperModelTest, LoadsAndTranscribesOneSecondForEveryVariant) {
    // End-of-text models must decode to empty text and word models to " hello", under greedy
    // English and beam-search multilingual settings alike.
    const DecodeCase cases[] = {
        {"random", ModelOutput::Random, false, false, nullptr},
        {"end-of-text", ModelOutput::EndOfText, false, false, ""},
        {"end-of-text-multilingual-beam", ModelOutput::EndOfText, true, true, ""},
        {"word", ModelOutput::Word, false, false, " hello"},
        {"word-multilingual-beam", ModelOutput::Word, true, true, " hello"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TinyWhisperOptions options;
        options.output = c.output;
        options.multilingual = c.multilingual;
        const fs::path model = makeTinyWhisperModel(dir_, options, std::string(c.name) + ".bin");
        // The check fails once a generated model reaches 4 MiB (4 * 1024 * 1024 bytes).
        EXPECT_LT(fs::file_size(model), 4u * 1024 * 1024);

        ContextPtr ctx = load(model);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(whisper_n_vocab(ctx.get()),
                  c.multilingual ? kMultilingualVocabSize : kEnglishVocabSize);
        EXPECT_EQ(whisper_is_multilingual(ctx.get()), c.multilingual ? 1 : 0);
        // The multilingual end-of-text id is one above the English one, so this confirms the
        // loader read the vocabulary layout the options asked for.
        EXPECT_EQ(whisper_token_eot(ctx.get()), c.multilingual ? 50257 : 50256);
        StatePtr state(whisper_init_state(ctx.get()));
        ASSERT_NE(state, nullptr);

        whisper_full_params params = c.beam ? beamSearch() : greedy();
        // Keep the random model's run short: no temperature fallback, a bounded segment.
        if (c.output == ModelOutput::Random) {
            params.temperature_inc = 0.0f;
            params.max_tokens = 8;
        }
        const std::string text = transcribe(ctx.get(), state.get(), params);
        // A random model's text is not compared, since its output is not words.
        if (c.expected != nullptr) {
            EXPECT_EQ(text, c.expected);
        }

        // The state is reused: a second run gives the same pinned result.
        if (c.output != ModelOutput::Random) {
            // Only the random case has a null expected text, so this comparison always has a
            // string to compare against.
            EXPECT_EQ(transcribe(ctx.get(), state.get(), params), c.expected);
        }
    }
}

// Every listed string must tokenize to exactly one token whose text round-trips and whose id lies
// below end-of-text; the four-slot buffer lets a split into several tokens show up as a count
// other than one.
TEST_F(WhisperModelTest, VocabularyHoldsTheTokensWhisperLooksUpByText) {
    ContextPtr ctx = load(makeTinyWhisperModel(dir_));
    ASSERT_NE(ctx, nullptr);
    for (const char* text : {" ", " -", " '", "\"", " (", "♪", " hello", " world", "Hello"}) {
        SCOPED_TRACE(text);
        whisper_token tokens[4];
        ASSERT_EQ(whisper_tokenize(ctx.get(), text, tokens, 4), 1);
        EXPECT_STREQ(whisper_token_to_str(ctx.get(), tokens[0]), text);
        EXPECT_LT(tokens[0], whisper_token_eot(ctx.get()));
    }
}

// The word is not in the generated vocabulary, so decoding it exactly proves the generator added
// it as its own token.
TEST_F(WhisperModelTest, FavouredWordMissingFromTheVocabularyIsAdded) {
    TinyWhisperOptions options;
    options.output = ModelOutput::Word;
    options.word = " Parlowen";
    ContextPtr ctx = load(makeTinyWhisperModel(dir_, options));
    ASSERT_NE(ctx, nullptr);
    StatePtr state(whisper_init_state(ctx.get()));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(transcribe(ctx.get(), state.get(), greedy()), " Parlowen");
}

// Identical options must give identical bytes, while a new seed must change the bytes but not the
// size, so the seed alters values and never the layout.
TEST_F(WhisperModelTest, SameOptionsGiveTheSameBytesAndTheSeedChangesThem) {
    TinyWhisperOptions options;
    const std::string first = readFile(makeTinyWhisperModel(dir_, options, "a.bin"));
    const std::string again = readFile(makeTinyWhisperModel(dir_, options, "b.bin"));
    options.seed = 2;
    const std::string reseeded = readFile(makeTinyWhisperModel(dir_, options, "c.bin"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, again);
    EXPECT_NE(first, reseeded);
    EXPECT_EQ(first.size(), reseeded.size());
}

// Each case changes one option from the defaults; the generator must throw invalid_argument and
// leave no model file behind under the name checked below.
TEST_F(WhisperModelTest, RejectsOptionsWhisperCannotUse) {
    struct Case {
        const char* name;
        void (*change)(TinyWhisperOptions&);
    };
    const Case cases[] = {
        {"heads do not divide state", [](TinyWhisperOptions& o) { o.nHead = 3; }},
        {"zero layers", [](TinyWhisperOptions& o) { o.nTextLayers = 0; }},
        {"audio context over 1500", [](TinyWhisperOptions& o) { o.nAudioCtx = 1501; }},
        {"text context too small", [](TinyWhisperOptions& o) { o.nTextCtx = 4; }},
        {"empty word",
         [](TinyWhisperOptions& o) {
             o.output = ModelOutput::Word;
             o.word.clear();
         }},
        {"blank word",
         [](TinyWhisperOptions& o) {
             o.output = ModelOutput::Word;
             o.word = " ";
         }},
        {"quantized rows not whole blocks",
         [](TinyWhisperOptions& o) { o.weightType = parlowen::testmodel::WeightType::Q4_0; }},
        {"k-quant rows not whole blocks",
         [](TinyWhisperOptions& o) {
             o.nState = 128;
             o.weightType = parlowen::testmodel::WeightType::Q4_K;
         }},
        {"vocabulary without the tokens looked up by text",
         [](TinyWhisperOptions& o) { o.vocabTokens = 64; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyWhisperOptions options;
        c.change(options);
        EXPECT_THROW(makeTinyWhisperModel(dir_, options), std::invalid_argument);
        EXPECT_FALSE(fs::exists(dir_ / "ggml-tiny-test.bin"));
    }
}

TEST_F(WhisperModelTest, UnwritableDestinationFailsAndLeavesNoPartialFile) {
    fs::create_directories(dir_);
    const fs::path missingFolder = dir_ / "missing" / "model.bin";
    // The parent folder does not exist, so the write must fail rather than create it.
    EXPECT_THROW(parlowen::testmodel::writeTinyWhisperModel(missingFolder, {}), ModelWriteError);
    const fs::path folderInTheWay = dir_ / "taken";
    // The destination is an existing folder with contents, so no file can be written at that path,
    // and no .partial sibling may be left behind.
    fs::create_directories(folderInTheWay / "inside");
    EXPECT_THROW(parlowen::testmodel::writeTinyWhisperModel(folderInTheWay, {}), ModelWriteError);
    EXPECT_FALSE(fs::exists(dir_ / "taken.partial"));
}

}  // namespace
