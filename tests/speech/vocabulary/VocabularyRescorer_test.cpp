// The vocabulary rescorer: word grouping, conflicts between replacements, the CTC comparison, the
// term-centric pass with its rescue, candidate matching and the word-centric pass.
//
// Fixture: a tiny tokenizer whose pieces spell the test words (anything else falls back to
// letters), log-probability matrices in which given tokens are strong on given frames (blank
// elsewhere), and token timings built from words with known times. The spotter's models are never
// run: the rescorer only scores matrices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"

namespace sonaveil::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Matrix = VocabularyRescorer::Matrix;
using WordTiming = VocabularyRescorer::WordTiming;
using Candidate = VocabularyRescorer::CTCMatchCandidate;

// Each matrix row stands for 0.08 s of audio, so a time of t seconds falls on row t / 0.08,
// truncated; 1.8 s is row 22.
constexpr double kFrame = 0.08;
// kCbw is the base weight added to the term's CTC score. kMargin widens a span's time window by
// half a second on each side before the window is cut from the matrix.
constexpr float kCbw = 4.5f;
constexpr double kMargin = 0.5;
constexpr float kInf = std::numeric_limits<float>::infinity();
// The tokenizer's word-start marker, which takes several bytes in UTF-8.
const std::string kBoundary = "\u2581";

// Word-initial pieces first, so that their merges outrank the pieces inside words.
const std::vector<std::string> kPieces = {
    "\u2581meet",       "\u2581me",   "\u2581at",    "\u2581bell",  "\u2581mora",
    "\u2581vel",        "\u2581the",  "\u2581cube",  "\u2581zhe",   "\u2581zecube",
    "\u2581i",          "\u2581have", "\u2581hove",  "\u2581havel", "\u2581it",
    "\u2581is",         "\u2581zorb", "\u2581qqq",   "\u2581ku",    "\u2581kubernetes",
    "\u2581kubernetis", "\u2581alfa", "\u2581alpha", "\u2581beta",  "\u2581gamma",
    "\u2581dell",       "\u2581mor",  "\u2581ana",   "mora"};

// Splits a piece into its merge units: the marker as one unit, then one unit per byte. One unit
// per byte is one per letter, because every piece is ASCII after the marker.
std::vector<std::string> characters(const std::string& piece) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (piece.starts_with(kBoundary)) {
        out.push_back(kBoundary);
        i = kBoundary.size();
    }
    for (; i < piece.size(); ++i) out.emplace_back(1, piece[i]);
    return out;
}

// "<unk>" 0, "▁" 1, the letters a-z 2..27, then the pieces; blank after the last id.
struct Fixture {
    // Maps piece text to token id, used both to write the tokenizer file and to place single
    // tokens in the rescue cases.
    std::map<std::string, int> ids;
    // The number of columns in a matrix row: every id up to and including the blank.
    int entries = 0;
    int blank = 0;
    testsupport::TempDir dir;
    std::shared_ptr<CtcTokenizer> tokenizer;

    // For each piece, the merges chain its units from left to right. "▁bell" adds "▁ b", "▁b e",
    // "▁be l" and "▁bel l", so a word spelt by a piece encodes to that piece's single id.
    Fixture() {
        ids["<unk>"] = 0;
        ids[kBoundary] = 1;
        for (char c = 'a'; c <= 'z'; ++c) ids[std::string(1, c)] = 2 + (c - 'a');
        std::string merges;
        for (const std::string& piece : kPieces) {
            // ids.size() before the insert is the next free id, so the pieces take ids from 28
            // onward in list order.
            ids.emplace(piece, static_cast<int>(ids.size()));
            const auto parts = characters(piece);
            std::string left = parts[0];
            for (std::size_t k = 1; k < parts.size(); ++k) {
                merges += (merges.empty() ? "\"" : ", \"") + left + " " + parts[k] + "\"";
                left += parts[k];
            }
        }
        // The blank takes the id after the last piece, and the spotter is given it as its blank
        // index.
        blank = static_cast<int>(ids.size());
        entries = blank + 1;
        std::string vocab;
        // The map iterates in key order, but each entry carries its own id, so the order in which
        // entries are written does not change the vocabulary.
        for (const auto& [piece, id] : ids) {
            vocab += (vocab.empty() ? "\"" : ", \"") + piece + "\": " + std::to_string(id);
        }
        // A minimal BPE tokenizer.json, which CtcTokenizer::load then reads from the directory.
        std::ofstream(dir.path() / "tokenizer.json")
            << R"({"model": {"type": "BPE", "vocab": {)" << vocab << R"(}, "merges": [)" << merges
            << "]}}";
        tokenizer = CtcTokenizer::load(dir.path());
    }

    std::vector<int> encode(const std::string& text) const { return tokenizer->encode(text); }

    // The encoded text is stored as the term's CTC token ids, the ids the rescorer scores against
    // the matrix.
    CustomVocabularyTerm term(const std::string& text,
                              std::vector<std::string> aliases = {}) const {
        return CustomVocabularyTerm(text, std::nullopt,
                                    aliases.empty() ? std::nullopt : std::optional(aliases),
                                    std::nullopt, encode(text));
    }

    // `frames` rows, blank certain, the given tokens certain on their frames.
    Matrix matrix(int frames) const {
        // Log-probabilities are -100 for every token and 0 for the blank, so each row is a certain
        // blank.
        Matrix m(static_cast<std::size_t>(frames),
                 std::vector<float>(std::size_t(entries), -100.0f));
        for (auto& row : m) row[std::size_t(blank)] = 0.0f;
        return m;
    }
    // Puts the tokens on every second frame from `frame` on.
    void place(Matrix& m, int frame, const std::vector<int>& tokens) const {
        // A token's row is -100 everywhere else, the blank included, and the next token goes two
        // rows on. The blank row left between them keeps two equal tokens from merging into one.
        for (int token : tokens) {
            auto& row = m[std::size_t(frame)];
            std::fill(row.begin(), row.end(), -100.0f);
            row[std::size_t(token)] = 0.0f;
            frame += 2;
        }
    }
    // Puts a text's tokens (with the leading boundary) from the frame of `seconds` on.
    void say(Matrix& m, double seconds, const std::string& text) const {
        // The start row is truncated: startOf(3) is 1.8 s, and 1.8 / 0.08 = 22.5, so the text
        // starts on row 22.
        place(m, static_cast<int>(seconds / kFrame), encode(text));
    }

    // useBKTree selects the word-centric pass, and the tree is built only when withTree is also
    // set. With useBKTree and no tree, the linear fallback runs.
    VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool useBKTree = false,
                                bool debugMode = false, bool withTree = true) const {
        std::optional<BKTree> tree;
        if (useBKTree && withTree) tree.emplace(terms);
        return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, blank),
                                  CustomVocabularyContext{std::move(terms)}, tokenizer, debugMode,
                                  useBKTree, std::move(tree), 3,
                                  VocabularyRescorer::Config::defaultConfig);
    }
};

// One token per word, each word 0.5 s long with 0.1 s between words.
std::vector<TokenTiming> timings(const std::vector<std::string>& words) {
    // Word i runs from 0.6·i to 0.6·i + 0.5 seconds, and each token carries the marker so that it
    // starts a new word.
    std::vector<TokenTiming> out;
    double t = 0.0;
    for (const std::string& w : words) {
        out.push_back({"\u2581" + w, 0, t, t + 0.5, 1.0f});
        t += 0.6;
    }
    return out;
}
double startOf(int word) { return 0.6 * word; }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Runs the rescorer on the words joined by spaces and their timings, at 0.08 s per row, weight
// 4.5, a margin of 0.5 s and the given minimum similarity.
VocabularyRescorer::RescoreOutput rescore(const VocabularyRescorer& r,
                                          const std::vector<std::string>& words, const Matrix& m,
                                          float minSimilarity = 0.5f) {
    return r.ctcTokenRescore(joined(words), timings(words), m, kFrame, kCbw, kMargin,
                             minSimilarity);
}

// Formats with two decimals, as the debug lines print, so an expected line can be built from a
// computed weight.
std::string fixed2(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// All debug output of the rescorer, in order, from the shared recording log.
std::vector<std::string> debugLines() {
    return hubtest::RecordingLog::shared()->messages("VocabularyRescorer");
}

// A piece starting with the marker or a space begins a word, and any other piece extends the
// current one. Special tokens and empty pieces add nothing and do not end a word, so "two\t",
// "<pad>" and "s" still join. A word runs from its first piece's start to its last piece's end,
// and a marker with nothing after it makes no word.
TEST(VocabularyRescorerTest, TokensGroupIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    const Case cases[] = {
        {"pieces join",
         {{"\u2581Hel", 0, 0.0, 0.1, 1}, {"lo", 0, 0.1, 0.2, 1}, {"\u2581world", 0, 0.3, 0.5, 1}},
         {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
        {"special tokens carry no text",
         {{"<blank>", 0, 0, 1, 1}, {"<pad>", 0, 1, 2, 1}, {"", 0, 2, 3, 1}},
         {}},
        {"a lone marker",
         {{"\u2581", 0, 0.0, 0.1, 1}, {"abc", 0, 0.2, 0.3, 1}},
         {{"abc", 0.2, 0.3}}},
        {"a space begins a word too; spaces and tabs are trimmed",
         {{" one", 0, 0.0, 0.1, 1},
          {"\u2581 two\t", 0, 0.2, 0.3, 1},
          {"<pad>", 0, 0.3, 0.4, 1},
          {"s", 0, 0.4, 0.5, 1}},
         {{"one", 0.0, 0.1}, {"two\ts", 0.2, 0.5}}},
        {"a first piece without a marker",
         {{"lo", 0, 0.0, 0.1, 1}, {"ng", 0, 0.1, 0.2, 1}},
         {{"long", 0.0, 0.2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words) << c.name;
    }
    // When the timings give no words at all, the transcript comes back unchanged and unmodified.
    const Fixture f;
    const auto out = f.rescorer({f.term("Velmora")})
                         .ctcTokenRescore("as it was", cases[1].tokens, f.matrix(10), kFrame, kCbw,
                                          kMargin, 0.5f);
    EXPECT_EQ(out.text, "as it was");
    EXPECT_FALSE(out.wasModified);
}

// The phrase names the first span index, so a test can tell which pending replacement was applied.
// The result holds shouldReplace, an original score of -20, a replacement score of -1, the
// replacement and the reason.
VocabularyRescorer::PendingReplacement pending(std::vector<int> span, float similarity,
                                               std::string replacement) {
    VocabularyRescorer::PendingReplacement p;
    p.candidate.originalPhrase = "span " + std::to_string(span.front());
    p.candidate.spanLength = static_cast<int>(span.size());
    p.candidate.spanIndices = std::move(span);
    p.candidate.similarity = similarity;
    p.result = {true, -20.0f, -1.0f, std::move(replacement), "why"};
    p.similarity = similarity;
    return p;
}

// A replacement whose span touches a word already replaced is dropped. Words outside every applied
// span keep their text, punctuation included.
TEST(VocabularyRescorerTest, ReplacementsApplyMostSimilarAndShortestFirst) {
    const Fixture f;
    const auto r = f.rescorer({});
    std::vector<WordTiming> words;
    for (const char* w : {"zero", "one,", "two", "three", "four", "five"})
        words.push_back({w, 0, 0});

    // 0.82 and 0.80 share bucket 16: the single word wins, the pair overlapping it is skipped.
    auto out = r.applyReplacements({pending({3, 4}, 0.82f, "Pair"), pending({4}, 0.80f, "Single")},
                                   words, {}, {});
    EXPECT_EQ(out.text, "zero one, two three Single five");
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "span 4");
    EXPECT_EQ(out.replacements[0].replacementWord, "Single");
    EXPECT_EQ(out.replacements[0].replacementScore, -1.0f);
    EXPECT_EQ(out.replacements[0].originalScore, -20.0f);
    EXPECT_TRUE(out.replacements[0].shouldReplace);
    EXPECT_EQ(out.replacements[0].reason, "why");
    EXPECT_TRUE(out.wasModified);

    // A higher bucket beats a shorter span; equal keys keep their order.
    out = r.applyReplacements({pending({4}, 0.80f, "Low"), pending({3, 4}, 0.90f, "High"),
                               pending({1}, 0.5f, "First"), pending({1}, 0.5f, "Second")},
                              words, {}, {});
    // "First" beats "Second" on equal keys because input order is kept, and "High" at 0.90 takes
    // words 3 and 4 before "Low" at 0.80 can.
    EXPECT_EQ(out.text, "zero First two High five");

    // A phrase replacement takes the first word's place; the comma of "one," is not kept.
    out = r.applyReplacements({pending({1, 2, 3}, 0.7f, "Vel Mora")}, words, {}, {});
    // The span's words after the first are dropped from the output.
    EXPECT_EQ(out.text, "zero Vel Mora four five");

    // An empty word adds neither text nor a space, and a word's own leading spaces are kept.
    out = r.applyReplacements({}, {{"  spaced", 0, 0}, {"", 0, 0}, {"out", 0, 0}}, {}, {});
    EXPECT_EQ(out.text, "  spaced out");
    EXPECT_FALSE(out.wasModified);
    EXPECT_TRUE(out.replacements.empty());
}

// compareWithConstrainedCTC scores the original phrase and the term over the same rows: the span
// widened by the margin and clamped to the matrix. It adds the weight to the term's score and
// replaces only when that sum is strictly greater.
TEST(VocabularyRescorerTest, ComparisonAlignsBothSidesOverOneWindow) {
    const Fixture f;
    const auto r = f.rescorer({});
    // Each candidate is a single word at span index 0, with similarity 0.75 and the term's tokens
    // from the fixture tokenizer.
    auto candidate = [&](std::string phrase, std::string term, double start, double end) {
        Candidate c;
        c.originalPhrase = std::move(phrase);
        c.vocabTerm = std::move(term);
        c.vocabTokens = f.encode(c.vocabTerm);
        c.similarity = 0.75f;
        c.spanLength = 1;
        c.spanIndices = {0};
        c.spanStartTime = start;
        c.spanEndTime = end;
        return c;
    };
    // 30 frames; the term's tokens on frames 0 and 2, and on frames 26 and 28.
    Matrix m = f.matrix(30);
    // "Velmora" encodes to two tokens, "▁vel" and "mora", so its rows are 0 and 2, and later 26
    // and 28.
    f.place(m, 0, f.encode("Velmora"));
    f.place(m, 26, f.encode("Velmora"));

    // At the start, the margin reaches before frame 0; at the end, past the last frame. The
    // window is clamped, so the term is found in both; its ▁bell is nowhere.
    for (const auto& [start, end] : {std::pair{0.16, 0.4}, std::pair{1.9, 2.2}}) {
        const auto result = r.compareWithConstrainedCTC(candidate("bell", "Velmora", start, end), m,
                                                        kFrame, kCbw, kMargin);
        EXPECT_NEAR(result.boostedVocabScore, kCbw, 1e-4) << start;
        EXPECT_NEAR(result.originalScore, -100.0f, 1e-3);
        EXPECT_TRUE(result.shouldReplace);
        EXPECT_EQ(result.replacement, "Velmora");
        EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Velmora'=4.50 > 'bell'=-100.00");
    }
    // A window of one frame cannot hold the term's two tokens: it never wins.
    const auto far =
        r.compareWithConstrainedCTC(candidate("Bell", "velmora", 0.8, 0.88), m, kFrame, kCbw, 0.0);
    EXPECT_EQ(far.boostedVocabScore, -kInf);
    EXPECT_FALSE(far.shouldReplace);
    EXPECT_EQ(far.replacement, "Velmora") << "capitalised like the original";

    // A tie keeps the original: the phrase is the term itself, no weight.
    auto tie = candidate("velmora", "velmora", 0.0, 0.4);
    tie.spanLength = 2;
    const auto kept = r.compareWithConstrainedCTC(tie, m, kFrame, 0.0f, kMargin);
    EXPECT_EQ(kept.boostedVocabScore, kept.originalScore);
    EXPECT_FALSE(kept.shouldReplace);
    EXPECT_EQ(kept.reason, "CTC-vs-CTC (multi-word): 'velmora'=0.00 > 'velmora'=0.00");

    // Unusable frame arithmetic gives an empty window: both sides minus infinity, kept.
    for (double duration : {0.0, -0.08, std::nan("")}) {
        const auto result = r.compareWithConstrainedCTC(candidate("bell", "Velmora", 0, 0.4), m,
                                                        duration, kCbw, kMargin);
        EXPECT_EQ(result.originalScore, -kInf) << duration;
        EXPECT_EQ(result.boostedVocabScore, -kInf);
        EXPECT_FALSE(result.shouldReplace);
    }
    // Frame positions past the integer range are clamped before any conversion: with a tiny
    // frame duration the window is the whole matrix.
    const auto wide = r.compareWithConstrainedCTC(candidate("bell", "Velmora", 0.16, 0.4), m,
                                                  1e-300, kCbw, kMargin);
    EXPECT_NEAR(wide.boostedVocabScore, kCbw, 1e-4);
    EXPECT_TRUE(wide.shouldReplace);
    // Non-finite span times give the same empty window as an unusable duration.
    for (double time : {std::nan(""), double(kInf), -double(kInf)}) {
        const auto result = r.compareWithConstrainedCTC(candidate("bell", "Velmora", time, 0.4), m,
                                                        kFrame, kCbw, kMargin);
        EXPECT_EQ(result.originalScore, -kInf) << time;
        EXPECT_EQ(result.boostedVocabScore, -kInf);
        EXPECT_FALSE(result.shouldReplace);
    }

    // With no tokenizer the reason says so, the original scores minus infinity and the term's side
    // is 0 with no weight, so nothing is replaced.
    const VocabularyRescorer untokenized(CtcKeywordSpotter(CtcModels{}, f.blank), {}, nullptr,
                                         false, false, std::nullopt, 3, {});
    const auto none = untokenized.compareWithConstrainedCTC(candidate("bell", "Velmora", 0, 0.4), m,
                                                            kFrame, kCbw, kMargin);
    EXPECT_FALSE(none.shouldReplace);
    EXPECT_EQ(none.originalScore, -kInf);
    EXPECT_NEAR(none.boostedVocabScore, 0.0f, 1e-4) << "no weight added";
    EXPECT_EQ(none.reason, "No tokenizer available");
}

// In debug mode the comparison logs the candidate, the time span, both scores and the decision.
TEST(VocabularyRescorerTest, ComparisonWeightAndLabelsInDebugLines) {
    const Fixture f;
    auto log = hubtest::RecordingLog::shared();
    Matrix m = f.matrix(40);
    // Without the boundary marker "zorb zorb" is five tokens (the first word spelt in letters);
    // its stored ids (with the marker) are not on the frames, the bare ones are.
    const std::string term = "zorb zorb";
    // Only the bare ids are placed, so a score of 0 can come only from the encoding without the
    // marker, and the log labels that side [no-boundary].
    const std::vector<int> bare = f.tokenizer->encodeWithoutLeadingBoundary(term);
    ASSERT_NE(bare, f.encode(term));
    f.place(m, 4, bare);
    Candidate c;
    c.originalPhrase = "bell";
    c.vocabTerm = term;
    c.vocabTokens = f.encode(term);
    c.similarity = 0.5f;
    c.spanLength = 2;
    c.spanIndices = {0, 1};
    c.spanStartTime = 0.4;
    c.spanEndTime = 1.2;
    log->clear();
    const auto r = f.rescorer({}, false, true);
    auto result = r.compareWithConstrainedCTC(c, m, kFrame, kCbw, kMargin);
    // The adaptive weight uses the token count of the encoding that was scored: weight = 4.5 × (1
    // + 0.3 × log2(n / 3)).
    const int n = static_cast<int>(bare.size());
    const float weight = kCbw * (1.0f + 0.3f * std::log2(static_cast<float>(n) / 3.0f));
    EXPECT_NEAR(result.boostedVocabScore, weight, 1e-4);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_THAT(
        debugLines(),
        ElementsAre("  [MULTI] 'bell' vs 'zorb zorb' (sim=0.50, span=2)",
                    "    TDT span: [0.40-1.20s]", "    CTC('bell'): -100.00",
                    "    CTC('zorb zorb' [no-boundary]): 0.00 + cbw=adaptive=" + fixed2(weight) +
                        " (base=4.5, tokens=" + std::to_string(n) + ") = " + fixed2(weight),
                    "    -> REPLACE (vocab > original)"));

    // Six tokens against a reference of three: 4.5 x 1.3 = 5.85. Three tokens: unchanged, yet
    // still written as adaptive; without adaptive weights plain.
    Matrix six = f.matrix(40);
    const std::vector<int> sixTokens = f.encode("meet me at bell mora mora");
    ASSERT_EQ(sixTokens.size(), 6u);
    f.place(six, 4, sixTokens);
    c.vocabTerm = "meet me at bell mora mora";
    c.vocabTokens = sixTokens;
    // A margin of 2 s stretches the window from row 0 far enough to hold all six tokens, which sit
    // on rows 4 to 14.
    result = r.compareWithConstrainedCTC(c, six, kFrame, kCbw, 2.0);
    EXPECT_NEAR(result.boostedVocabScore, 5.85f, 1e-4);
    c.vocabTerm = "meet me at";
    c.vocabTokens = f.encode(c.vocabTerm);
    log->clear();
    result = r.compareWithConstrainedCTC(c, six, kFrame, kCbw, 2.0);
    EXPECT_NEAR(result.boostedVocabScore, kCbw, 1e-4);
    EXPECT_THAT(debugLines(), Contains("    CTC('meet me at' [boundary]): 0.00 + "
                                       "cbw=adaptive=4.50 (base=4.5, tokens=3) = 4.50"));
    // The config {false, 3} turns adaptive weighting off, so six tokens get the plain 4.5 and the
    // log shows no adaptive part.
    const VocabularyRescorer plain(CtcKeywordSpotter(CtcModels{}, f.blank), {}, f.tokenizer, true,
                                   false, std::nullopt, 3, {false, 3});
    log->clear();
    c.vocabTerm = "meet me at bell mora mora";
    c.vocabTokens = sixTokens;
    result = plain.compareWithConstrainedCTC(c, six, kFrame, kCbw, 2.0);
    EXPECT_NEAR(result.boostedVocabScore, kCbw, 1e-4);
    EXPECT_THAT(debugLines(), Contains("    CTC('meet me at bell mora mora' [boundary]): 0.00 + "
                                       "cbw=4.50 = 4.50"));
}

// The three ways of finding candidates: the term-centric pass when useBKTree is off, or the
// word-centric pass using a built tree or, without one, the linear fallback.
enum class Pass { termCentric, bkTree, linearFallback };
const Pass kPasses[] = {Pass::termCentric, Pass::bkTree, Pass::linearFallback};
const char* name(Pass p) {
    return p == Pass::termCentric ? "term-centric" : p == Pass::bkTree ? "BK-tree" : "linear";
}
VocabularyRescorer rescorerFor(const Fixture& f, Pass pass, std::vector<CustomVocabularyTerm> terms,
                               bool debugMode = false) {
    return f.rescorer(std::move(terms), pass != Pass::termCentric, debugMode, pass == Pass::bkTree);
}

// Words 3 and 4, "bell mora", run from 1.8 to 2.9 s.
const std::vector<std::string> kMeet = {"meet", "me", "at", "bell", "mora"};

// In the first matrix, Velmora sits on rows 22 and 24, both inside "bell". In the second, "bell"
// on row 22 and "mora" on row 30 match the words themselves, so only the first matrix outscores
// the transcript.
TEST(VocabularyRescorerTest, MisheardWordsBecomeTheTermWhenTheAudioSaysSo) {
    const Fixture f;
    Matrix termSaid = f.matrix(40);
    f.say(termSaid, startOf(3), "Velmora");
    Matrix wordsSaid = f.matrix(40);
    f.say(wordsSaid, startOf(3), "bell");
    f.say(wordsSaid, startOf(4), "mora");
    for (Pass pass : kPasses) {
        SCOPED_TRACE(name(pass));
        const auto r = rescorerFor(f, pass, {f.term("Velmora")});
        // The two words become one term, and the replacement records them as "bell mora".
        auto out = rescore(r, kMeet, termSaid);
        EXPECT_EQ(out.text, "meet me at Velmora");
        ASSERT_EQ(out.replacements.size(), 1u);
        EXPECT_EQ(out.replacements[0].originalWord, "bell mora");
        EXPECT_EQ(out.replacements[0].replacementWord, "Velmora");
        EXPECT_TRUE(out.wasModified);

        out = rescore(r, kMeet, wordsSaid);
        EXPECT_EQ(out.text, "meet me at bell mora");
        EXPECT_FALSE(out.wasModified);

        // In every pass, an empty matrix leaves the transcript as given, capitals and punctuation
        // included.
        out = rescore(r, kMeet, {});
        EXPECT_EQ(out.text, "meet me at bell mora") << "no frames: the transcript as given";
        out = r.ctcTokenRescore("Meet me at bell mora.", timings(kMeet), {}, kFrame, kCbw, kMargin,
                                0.5f);
        EXPECT_EQ(out.text, "Meet me at bell mora.");
    }
}

// Every word gets the term's tokens, so the audio always favours the term and only the guards
// decide the outcome.
TEST(VocabularyRescorerTest, GuardsKeepFunctionWordsAndExactTerms) {
    const Fixture f;
    struct Case {
        std::vector<std::string> words;
        const char* termText;
        std::string expected;
    };
    const Case cases[] = {
        {{"the", "cube"}, "Zecube", "the cube"},  // a span with "the" needs 0.85
        {{"zhe", "cube"}, "Zecube", "Zecube"},
        {{"i", "have", "it"}, "Havel", "i have it"},  // a stop word alone is never replaced
        {{"i", "hove", "it"}, "Havel", "i Havel it"},
        {{"velmora"}, "Velmora", "velmora"},  // already the term
    };
    for (Pass pass : kPasses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(pass)) + ": " + joined(c.words));
            Matrix m = f.matrix(30);
            for (std::size_t i = 0; i < c.words.size(); ++i) {
                f.say(m, startOf(static_cast<int>(i)), c.termText);
            }
            // The vocabulary holds eleven terms, so that no rescue steps in.
            std::vector<CustomVocabularyTerm> terms{f.term(c.termText)};
            for (int i = 0; i < 10; ++i) terms.push_back(f.term("filler" + std::to_string(i)));
            EXPECT_EQ(rescore(rescorerFor(f, pass, terms), c.words, m).text, c.expected);
        }
    }
}

// The word-centric pass joins following words into the span, and the "," word ends that run,
// leaving "bell" alone below the similarity needed.
TEST(VocabularyRescorerTest, WordCentricPassStopsFollowingWordsAtPunctuation) {
    const Fixture f;
    Matrix m = f.matrix(40);
    f.say(m, startOf(0), "Velmora");
    for (Pass pass : {Pass::bkTree, Pass::linearFallback}) {
        const auto r = rescorerFor(f, pass, {f.term("Velmora")});
        EXPECT_EQ(rescore(r, {"bell", "mora"}, m).text, "Velmora") << name(pass);
        EXPECT_EQ(rescore(r, {"bell", ",", "mora"}, m).text, "bell , mora") << name(pass);
    }
}

// Reads the span length from debug lines ending in "span=N)": it takes the character before the
// closing parenthesis, so only one-digit spans read correctly.
std::vector<int> spansCompared(const std::vector<std::string>& lines, const std::string& term) {
    std::vector<int> spans;
    for (const std::string& line : lines) {
        if (line.find("' vs '" + term + "' (sim=") == std::string::npos) continue;
        spans.push_back(line[line.size() - 2] - '0');
    }
    return spans;
}

// The same span length can be compared at several positions, so the lengths collected from the
// debug lines are sorted and deduplicated.
TEST(VocabularyRescorerTest, TermCentricPassTriesPhrasesAndCompounds) {
    const Fixture f;
    auto log = hubtest::RecordingLog::shared();
    const Matrix m = f.matrix(60);
    // Forms of two and three words: phrases of 2 to 4 words. Only five-word forms: dropped,
    // alias and all.
    const auto r = f.rescorer({f.term("alpha beta gamma", {"alpha beta"}),
                               f.term("uno dos tres cuatro cinco", {"unodos"})},
                              false, true);
    log->clear();
    rescore(r, {"alfa", "beta", "gamma", "dell", "unodas"}, m);
    auto spans = spansCompared(debugLines(), "alpha beta gamma");
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    EXPECT_EQ(spans, (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(spansCompared(debugLines(), "uno dos tres cuatro cinco").empty());

    // Two words written together; a next word that already spells the term (0.9 or more) is not
    // joined; three words together for terms of eight letters or more.
    const struct {
        std::vector<std::string> words;
        const char* term;
        const char* expectedLine;
        const char* absentLine;
    } cases[] = {
        {{"ku", "bernetes"},
         "Kubernetes",
         "  [MULTI] 'ku bernetes' vs 'Kubernetes' (sim=1.00, span=2)",
         nullptr},
        {{"ku", "kubernetis"},
         "Kubernetes",
         "  'kubernetis' vs 'Kubernetes' (sim=0.90, span=1)",
         "  [MULTI] 'ku kubernetis' vs 'Kubernetes'"},
        {{"bell", "mor", "ana"},
         "Velmorana",
         "  [MULTI] 'bell mor ana' vs 'Velmorana' (sim=0.80, span=3)",
         nullptr},
    };
    for (const auto& c : cases) {
        log->clear();
        rescore(f.rescorer({f.term(c.term)}, false, true), c.words, m);
        const auto lines = debugLines();
        EXPECT_THAT(lines, Contains(c.expectedLine));
        if (c.absentLine) {
            EXPECT_THAT(lines, Not(Contains(HasSubstr(c.absentLine))));
        }
    }
}

// "bellmora" matches the alias yet is replaced with the term's text. "velmora" already spells the
// term. "delmora" is left alone because it matches another term, which the term-centric pass
// reports in its debug output.
TEST(VocabularyRescorerTest, AliasesAndOtherTermsDecideWhatIsProposed) {
    const Fixture f;
    auto log = hubtest::RecordingLog::shared();
    const std::vector<std::string> words = {"meet", "bellmora", "velmora", "delmora"};
    Matrix m = f.matrix(40);
    for (int i = 1; i < 4; ++i) f.say(m, startOf(i), "Velmora");
    for (Pass pass : kPasses) {
        SCOPED_TRACE(name(pass));
        log->clear();
        // Eleven terms: no rescue.
        std::vector<CustomVocabularyTerm> terms{f.term("Velmora", {"Bellmora"}), f.term("Delmora")};
        for (int i = 0; i < 9; ++i) terms.push_back(f.term("filler" + std::to_string(i)));
        const auto out = rescore(rescorerFor(f, pass, terms, true), words, m);
        EXPECT_EQ(out.text, "meet Velmora velmora delmora");
        ASSERT_EQ(out.replacements.size(), 1u);
        EXPECT_EQ(out.replacements[0].originalWord, "bellmora");
        if (pass == Pass::termCentric) {
            EXPECT_THAT(
                debugLines(),
                Contains("  Skipping 'Velmora': word 'delmora' matches another vocab term"));
        }
    }
}

// wordIndices returns the words that a time range overlaps. A range lying wholly in a gap goes to
// the nearest word, the earlier one on a tie, and a range whose end is not after its start gives
// none.
TEST(VocabularyRescorerTest, RescueMapsDetectionsOntoWords) {
    const std::vector<WordTiming> words = {
        {"a", 0.0, 0.5}, {"b", 1.0, 1.5}, {"c", 2.0, 2.5}, {"d", 3.0, 3.5}, {"e", 4.0, 4.5}};
    const struct {
        double t0, t1;
        std::vector<int> expected;
    } cases[] = {
        {0.55, 0.95, {0}},  // in the silence, equally near: the earlier word
        {0.6, 0.98, {1}},  {1.2, 2.2, {1, 2}}, {0.2, 4.3, {0, 1, 2, 3, 4}},
        {2.2, 2.2, {}},    {2.3, 2.2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VocabularyRescorer::wordIndices(c.t0, c.t1, words), c.expected)
            << c.t0 << "-" << c.t1;
    }
    EXPECT_TRUE(VocabularyRescorer::wordIndices(0, 1, {}).empty());

    const Fixture f;
    // Each case places single tokens on chosen rows. Rows 8 and 10 are 0.64 and 0.8 s, inside word
    // 1, which runs from 0.6 to 1.1 s.
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::pair<int, std::string>> tokens;  // frame, token text
        int duplicates;
        std::size_t proposals;
    } rescues[] = {
        {"a word unlike the term", {"meet", "qqq", "me"}, {{8, "\u2581vel"}, {10, "mora"}}, 1, 1},
        {"the same term twice over one word",
         {"meet", "qqq", "me"},
         {{8, "\u2581vel"}, {10, "mora"}},
         2,
         1},
        {"five words", {"meet", "qqq", "me", "at", "zorb"}, {{1, "\u2581vel"}, {36, "mora"}}, 1, 0},
        {"only stop words", {"meet", "it", "is"}, {{8, "\u2581vel"}, {15, "mora"}}, 1, 0},
        {"one stop word among others",
         {"meet", "it", "zorb"},
         {{8, "\u2581vel"}, {15, "mora"}},
         1,
         1},
        {"the words already say an alias",
         {"meet", "bellmora"},
         {{8, "\u2581vel"}, {10, "mora"}},
         1,
         0},
    };
    // The five-word case spans rows 1 to 36, 0.08 to 2.88 s, covering all five words, and gets no
    // proposal. In "meet it is", rows 8 to 15 cover only the stop words "it" and "is", so there is
    // no proposal either. A duplicated term still proposes once.
    for (const auto& c : rescues) {
        Matrix m = f.matrix(40);
        for (const auto& [frame, token] : c.tokens) f.place(m, frame, {f.ids.at(token)});
        std::vector<CustomVocabularyTerm> terms(std::size_t(c.duplicates),
                                                f.term("Velmora", {"Bellmora"}));
        const auto r = f.rescorer(terms);
        std::vector<VocabularyRescorer::PendingReplacement> pending;
        // spotterRescue appends its proposals to pending. It receives the form set, so words that
        // already spell a form are left alone.
        r.spotterRescue(VocabularyRescorer::buildWordTimings(timings(c.words)), m,
                        r.vocabularyFormSet(), pending, kFrame, kCbw, kMargin);
        EXPECT_EQ(pending.size(), c.proposals) << c.name;
    }

    // The rescue runs for vocabularies of up to ten terms.
    Matrix m = f.matrix(40);
    f.say(m, startOf(1), "Velmora");
    for (const auto& [fillers, expected] : {std::pair{9, "meet Velmora me"}, {10, "meet qqq me"}}) {
        std::vector<CustomVocabularyTerm> terms{f.term("Velmora")};
        for (int i = 0; i < fillers; ++i) terms.push_back(f.term("filler" + std::to_string(i)));
        EXPECT_EQ(rescore(f.rescorer(terms), {"meet", "qqq", "me"}, m).text, expected);
    }
}

// findCandidates takes a word, the words after it and a threshold, and returns matches carrying a
// term and a span length.
TEST(VocabularyRescorerTest, CandidatesCoverWordsCompoundsAndPhrases) {
    const Fixture f;
    using Spans = std::vector<std::pair<std::string, int>>;
    auto spans = [](const std::vector<VocabularyRescorer::CandidateMatch>& found) {
        Spans out;
        for (const auto& c : found) out.emplace_back(c.term.text(), c.spanLength);
        return out;
    };
    // With a threshold of -1 everything matches, so the spans tried show.
    const auto linear = f.rescorer({f.term("zorb zorb"), f.term("Zorb")}, true, false, false);
    // A one-word term is tried as compounds of 1 to 3 words, and a two-word term as phrases of 2
    // to 4 words. The three words after "ab" allow every one of these spans.
    auto found = spans(linear.findCandidates("ab", {"cd", "ef", "gh"}, -1.0f));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Spans{{"Zorb", 1},
                            {"Zorb", 2},
                            {"Zorb", 3},
                            {"zorb zorb", 2},
                            {"zorb zorb", 3},
                            {"zorb zorb", 4}}))
        << "a phrase term never for one word";
    // With only one following word, spans stop at 2.
    found = spans(linear.findCandidates("ab", {"cd"}, -1.0f));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Spans{{"Zorb", 1}, {"Zorb", 2}, {"zorb zorb", 2}}));
    found = spans(linear.findCandidates("a", {"bc", "de"}, -1.0f));
    EXPECT_THAT(found, Not(Contains(std::pair<std::string, int>{"Zorb", 3})))
        << "five letters are never a three-word compound";

    // Equal similarity (none at all): the longer span first.
    const auto equal =
        f.rescorer({f.term("zzzz")}, true, false, false).findCandidates("ab", {"cd"}, 0.0f);
    ASSERT_EQ(equal.size(), 2u);
    EXPECT_FLOAT_EQ(equal[0].similarity, equal[1].similarity);
    EXPECT_EQ(equal[0].spanLength, 2);

    // The budgets: none for a threshold that is not a number; far below zero, the cap.
    for (bool useTree : {true, false}) {
        const auto r = f.rescorer({f.term("Velmora"), f.term("Zorb")}, true, false, useTree);
        for (float m : {std::nanf(""), kInf, -kInf}) {
            EXPECT_TRUE(r.findCandidates("velmora", {"zorb"}, m).empty()) << m;
        }
    }
    // Even with a threshold far below zero, Zorb is not returned for "velmora", while Velmo and
    // Velmora are.
    const auto wide = f.rescorer({f.term("Velmora"), f.term("Velmo"), f.term("Zorb")}, true);
    found = spans(wide.findCandidates("velmora", {}, -1e30f));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Spans{{"Velmo", 1}, {"Velmora", 1}})) << "within the cap of 3";
}

// The term-centric log shows the stop-word skips for "me" and "at", then the length guard on
// "mora" (4 of 7 letters, 0.57). "bell" against "Velmora" takes five edits over seven letters, 1 −
// 5/7 = 0.29, and it is still compared and rescued. A closing rule of 43 '=' ends the log.
TEST(VocabularyRescorerTest, PassesDescribeThemselvesInDebugMode) {
    const Fixture f;
    auto log = hubtest::RecordingLog::shared();
    Matrix m = f.matrix(40);
    f.say(m, startOf(3), "Velmora");
    log->clear();
    rescore(f.rescorer({f.term("Velmora")}, false, true), kMeet, m);
    EXPECT_THAT(
        debugLines(),
        ElementsAre(
            "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 5, Frames: 40",
            "Frame duration: 0.0800s", "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.5",
            "    [STOPWORD] 'me' is a stopword, skipping replacement with 'Velmora'",
            "    [STOPWORD] 'at' is a stopword, skipping replacement with 'Velmora'",
            "  [MULTI] 'bell mora' vs 'Velmora' (sim=0.75, span=2)", "    TDT span: [1.80-2.90s]",
            "    CTC('bell mora'): -100.00",
            "    CTC('Velmora' [boundary]): 0.00 + cbw=adaptive=4.50 (base=4.5, "
            "tokens=2) = 4.50",
            "    -> REPLACE (vocab > original)",
            "    [LENGTH] 'mora' too short (ratio=0.57), raising threshold to 0.80",
            "  'bell' vs 'Velmora' (sim=0.29, span=1)", "    TDT span: [1.80-2.30s]",
            "    CTC('bell'): -100.00",
            "    CTC('Velmora' [boundary]): 0.00 + cbw=adaptive=4.50 (base=4.5, "
            "tokens=2) = 4.50",
            "    -> REPLACE (vocab > original)",
            "  [SPOTTER-RESCUE] 'bell' \u2192 'Velmora' spotter=0.00, sim=0.29",
            "Final: meet me at Velmora", "Replacements: 1", std::string(43, '=')));

    log->clear();
    // With useBKTree but no tree, the header names the word-centric pass and adds the vocabulary
    // size.
    rescore(f.rescorer({f.term("Velmora")}, true, true, false), kMeet, m);
    const auto lines = debugLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                ElementsAre("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                            "Words: 5, Frames: 40, Vocab: 1", "Frame duration: 0.0800s",
                            "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.5",
                            "Mode: BK-tree O(W \u00d7 log V)"));
    EXPECT_THAT(lines, Contains("  'bell' -> 1 candidates: Velmora(sim=0.70, span=2)"))
        << "without a tree, phrases are only tried for phrase terms";

    log->clear();
    // With the tree built, the word-centric pass lists two span-2 candidates for "bell", where the
    // run without a tree listed one.
    rescore(f.rescorer({f.term("Velmora")}, true, true), kMeet, m);
    EXPECT_THAT(debugLines(), Contains("  'bell' -> 2 candidates: Velmora(sim=0.70, span=2), "
                                       "Velmora(sim=0.67, span=2)"));

    log->clear();
    // With debug mode off, the run adds no lines to the log.
    rescore(f.rescorer({f.term("Velmora")}), kMeet, m);
    EXPECT_TRUE(debugLines().empty()) << "nothing outside debug mode";
}

// create loads the tokenizer from the given directory and sets debug off, the term-centric pass,
// no tree, a maximum distance of 3 and the "VocabularyRescorer" log category.
TEST(VocabularyRescorerTest, FactoryLoadsTheTokenizerAndRunsTheTermCentricPass) {
    const Fixture f;
    const CtcKeywordSpotter spotter(CtcModels{}, f.blank);
    const auto r = VocabularyRescorer::create(
        spotter, {{f.term("Velmora")}}, VocabularyRescorer::Config::defaultConfig, f.dir.path());
    ASSERT_NE(r.ctcTokenizer(), nullptr);
    EXPECT_EQ(r.ctcTokenizer()->encode("Velmora"), f.encode("Velmora"));
    EXPECT_FALSE(r.debugMode());
    EXPECT_FALSE(r.useBKTree());
    EXPECT_FALSE(r.bkTree().has_value());
    EXPECT_EQ(r.bkTreeMaxDistance(), 3);
    EXPECT_EQ(r.logger().category(), "VocabularyRescorer");
    Matrix m = f.matrix(40);
    f.say(m, startOf(3), "Velmora");
    EXPECT_EQ(rescore(r, kMeet, m).text, "meet me at Velmora");

    // A directory without tokenizer.json makes create throw a CtcTokenizer::Error of kind
    // tokenizerNotFound instead of returning a rescorer.
    const testsupport::TempDir empty;
    try {
        VocabularyRescorer::create(spotter, {}, {}, empty.path());
        ADD_FAILURE() << "created without a tokenizer";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }
}

// A term shorter than the minimum length of 3 is skipped. Because frames are present, the output
// is still rebuilt from the word timings, which drops the transcript's capitals and punctuation.
TEST(VocabularyRescorerTest, ShortTermsAreSkippedYetTheTextIsRebuiltFromTheWords) {
    const Fixture f;
    auto log = hubtest::RecordingLog::shared();
    Matrix m = f.matrix(40);
    f.say(m, startOf(3), "Ve");
    log->clear();
    const auto out = f.rescorer({f.term("Ve")}, false, true)
                         .ctcTokenRescore("Meet me at bell, mora!", timings(kMeet), m, kFrame, kCbw,
                                          kMargin, 0.5f);
    EXPECT_EQ(out.text, "meet me at bell mora");
    EXPECT_FALSE(out.wasModified);
    EXPECT_THAT(debugLines(), Contains("  Skipping 'Ve': too short (2 < 3 chars)"));
}

}  // namespace
}  // namespace sonaveil::test
