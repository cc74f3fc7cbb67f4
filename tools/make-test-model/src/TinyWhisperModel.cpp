/*
 * Writes a small, randomly initialised model in the binary format whisper.cpp loads, for use in
 * tests. The file holds a header of hyperparameters and the stored ftype, a mel filter bank, a
 * generated text vocabulary, and then each encoder and decoder tensor as a record of dims, name,
 * type and data. ModelFile owns the output stream and the seeded generator, so with a given seed
 * the bytes depend only on the order in which tensors are written. In a pinned mode, the token
 * embedding and the final layer norm are set so the decoder's output is fixed. The public entry
 * point checks the options first, writes to a ".partial" file, and renames it into place only on
 * success.
 */
#include "test_model/TinyWhisperModel.hpp"

#include <ggml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace parlowen::testmodel {
namespace {

// One row of the weight type table: the option value, its command-line name and the ggml file type
// it maps to.
struct TypeInfo {
    WeightType type;
    std::string_view name;
    ggml_ftype ftype;
};

constexpr std::array<TypeInfo, 12> kTypes{{
    {WeightType::F32, "f32", GGML_FTYPE_ALL_F32},
    {WeightType::F16, "f16", GGML_FTYPE_MOSTLY_F16},
    {WeightType::Q4_0, "q4_0", GGML_FTYPE_MOSTLY_Q4_0},
    {WeightType::Q4_1, "q4_1", GGML_FTYPE_MOSTLY_Q4_1},
    {WeightType::Q5_0, "q5_0", GGML_FTYPE_MOSTLY_Q5_0},
    {WeightType::Q5_1, "q5_1", GGML_FTYPE_MOSTLY_Q5_1},
    {WeightType::Q8_0, "q8_0", GGML_FTYPE_MOSTLY_Q8_0},
    {WeightType::Q2_K, "q2_k", GGML_FTYPE_MOSTLY_Q2_K},
    {WeightType::Q3_K, "q3_k", GGML_FTYPE_MOSTLY_Q3_K},
    {WeightType::Q4_K, "q4_k", GGML_FTYPE_MOSTLY_Q4_K},
    {WeightType::Q5_K, "q5_k", GGML_FTYPE_MOSTLY_Q5_K},
    {WeightType::Q6_K, "q6_k", GGML_FTYPE_MOSTLY_Q6_K},
}};

// Looks the type up in kTypes by its enum value.
const TypeInfo& info(WeightType type) {
    return *std::find_if(kTypes.begin(), kTypes.end(),
                         [type](const TypeInfo& t) { return t.type == type; });
}

// The ggml tensor type used for the model's weight matrices, derived from the file type.
ggml_type matrixType(WeightType type) { return ggml_ftype_to_ggml_type(info(type).ftype); }

// The header's ftype as whisper.cpp's quantizer writes it: with the quantization version.
std::int32_t storedFtype(WeightType type) {
    const auto ftype = static_cast<std::int32_t>(info(type).ftype);
    return ggml_is_quantized(matrixType(type)) ? GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + ftype
                                               : ftype;
}

constexpr std::int32_t kSampleRate = 16000;
constexpr std::int32_t kFftSize = 400;
// 400 / 2 + 1 = 201 frequency bins, from 0 Hz up to the 8000 Hz Nyquist frequency.
constexpr std::int32_t kFftBins = kFftSize / 2 + 1;
constexpr std::int32_t kMaxAudioCtx = 1500;  // 3000 mel frames (30 s) halved by the second conv
constexpr std::int32_t kMinTextCtx = 16;
constexpr std::size_t kMaxWordBytes = 128;
constexpr std::int32_t kMinVocabTokens = 128;

// Logits of the favoured tokens when the decoder is pinned; every other token scores 0.
constexpr float kFirstChoiceLogit = 40.0f;
constexpr float kSecondChoiceLogit = 30.0f;

// Special-token ids exactly as whisper.cpp derives them from the vocabulary size.
struct SpecialTokens {
    std::int32_t eot;
    std::int32_t beg;
};

// English models get fixed ids. In multilingual models eot moves up by one, and beg moves by
// however many languages the vocabulary size implies beyond 98.
SpecialTokens specialTokens(bool multilingual) {
    if (!multilingual) return {50256, 50363};
    // One more text token, and the language block grows by one (99 languages instead of 98).
    const std::int32_t languages = kMultilingualVocabSize - 51765 - 1;
    return {50257, 50363 + (languages - 98)};
}

// Token texts whisper.cpp looks up by text: " " (blank suppression, a hard lookup), and the
// non-speech tokens with and without a leading space, " -" and " '" (optional lookups).
constexpr std::string_view kNonSpeechTokens[] = {
    "\"", "#",   "(",   ")",  "*",   "+",  "/",  ":",  ";",   "<",  "=",  ">",   "@",   "[",
    "\\", "]",   "^",   "_",  "`",   "{",  "|",  "}",  "~",   "「", "」", "『",  "』",  "<<",
    ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[",
    "]]", "{{",  "}}",  "♪♪", "♪♪♪", "♩",  "♪",  "♫",  "♬",   "♭",  "♮",  "♯"};

constexpr std::string_view kWords[] = {"Hello", "hello", "world",  "the", "and",      "you",
                                       "Thank", "thank", "Thanks", "for", "watching", "a",
                                       "I",     "is",    "it",     "to",  "of",       "that"};

// Builds exactly count distinct token texts in this order: the printable ASCII characters, the
// texts that whisper.cpp looks up, the common words, and then generated syllable words until count
// is reached. wordId returns the index of options.word, or -1 when no word is favoured.
std::vector<std::string> buildVocabulary(std::int32_t count, const TinyWhisperOptions& options,
                                         std::int32_t& wordId) {
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<std::size_t>(count));
    std::unordered_set<std::string> seen;
    auto add = [&](std::string text) {
        // Tokens past count and duplicate texts are dropped silently, so the earlier groups take
        // priority.
        if (static_cast<std::int32_t>(tokens.size()) < count && seen.insert(text).second) {
            tokens.push_back(std::move(text));
        }
    };

    for (char c = '!'; c <= '~'; ++c) add(std::string(1, c));
    add(" ");
    add(" -");
    add(" '");
    for (std::string_view t : kNonSpeechTokens) {
        add(std::string(t));
        add(" " + std::string(t));
    }
    for (std::string_view w : kWords) {
        add(std::string(w));
        add(" " + std::string(w));
    }

    // The rest: pronounceable syllable words, every second one with a leading space.
    static constexpr std::string_view kConsonants = "bdfgklmnprstvz";
    static constexpr std::string_view kVowels = "aeiou";
    const std::size_t syllables = kConsonants.size() * kVowels.size();
    for (std::size_t n = 0; static_cast<std::int32_t>(tokens.size()) < count; ++n) {
        std::string word = (n % 2 == 0) ? " " : "";
        // With 14 × 5 = 70 syllables, n = 0 gives v = 1 and " ba", n = 1 gives "ba", n = 2 gives "
        // be", and v = 71 gives "baba", so every value of v gives a different word.
        for (std::size_t v = n / 2 + 1; v > 0; v = (v - 1) / syllables) {  // bijective base
            const std::size_t s = (v - 1) % syllables;
            word += kConsonants[s / kVowels.size()];
            word += kVowels[s % kVowels.size()];
        }
        add(std::move(word));
    }

    wordId = -1;
    if (options.output == ModelOutput::Word) {
        // Tokens are distinct, so at most one index matches.
        for (std::int32_t i = 0; i < count; ++i) {
            if (tokens[static_cast<std::size_t>(i)] == options.word) wordId = i;
        }
        if (wordId < 0) {  // take the place of the last generated word
            wordId = count - 1;
            // Overwriting the last token keeps the vocabulary size unchanged. The word did not
            // match any token, so no duplicate results.
            tokens.back() = options.word;
        }
    }
    return tokens;
}

// Triangular mel filters on the mel scale, each normalised to unit area, so the spectrogram
// whisper.cpp computes is a real one.
std::vector<float> melFilters(std::int32_t nMels) {
    auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    // The mel value at 8000 Hz. The nMels + 2 band edges are evenly spaced in mel from 0 up to
    // this value.
    const double top = toMel(kSampleRate / 2.0);
    std::vector<double> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = toHz(top * static_cast<double>(i) / static_cast<double>(nMels + 1));
    }
    std::vector<float> data(static_cast<std::size_t>(nMels) * kFftBins, 0.0f);
    for (std::int32_t m = 0; m < nMels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        for (std::int32_t k = 0; k < kFftBins; ++k) {
            // Bin k lies at k × 16000 / 400 = 40k Hz, so bin 200 is 8000 Hz.
            const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
            const double rise = (hz - lo) / (mid - lo);
            const double fall = (hi - hz) / (hi - mid);
            const double weight = std::max(0.0, std::min(rise, fall));
            // A triangle of height 1 over the base hi − lo has area (hi − lo) / 2, so scaling by 2
            // / (hi − lo) gives it unit area.
            data[static_cast<std::size_t>(m) * kFftBins + k] =
                static_cast<float>(weight * 2.0 / (hi - lo));
        }
    }
    return data;
}

// Sequential writer for one model file. In sparse mode it seeks past each tensor's data instead of
// writing it, which leaves holes in the file.
class ModelFile {
  public:
    ModelFile(const std::filesystem::path& path, std::uint32_t seed, bool sparse)
        : path_(path),
          out_(path, std::ios::binary | std::ios::trunc),
          random_(seed),
          sparse_(sparse) {
        if (!out_) throw ModelWriteError("cannot create model file: " + path.string());
    }

    // Written in the machine's native byte order.
    void i32(std::int32_t v) { bytes(&v, sizeof v); }
    void bytes(const void* data, std::size_t size) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // Uniform in [-scale, scale], from the raw generator output so the bytes never depend on
    // the standard library's distributions.
    float uniform(float scale) {
        // mt19937 outputs 32-bit values, so dividing by 2^32 maps them into [0, 1).
        const double unit = static_cast<double>(random_()) / 4294967296.0;
        return static_cast<float>((unit * 2.0 - 1.0) * scale);
    }

    // None in a sparse file, whose tensors hold no data.
    std::vector<float> randomValues(std::size_t n, float scale) {
        if (sparse_) return {};
        std::vector<float> v(n);
        for (float& x : v) x = uniform(scale);
        return v;
    }

    // One tensor record: dims in ggml order (fastest first), then the data in `type`.
    void tensor(const std::string& name, std::vector<std::int32_t> ne, ggml_type type,
                const std::vector<float>& values) {
        // The header field order here is the same order readModelLayout parses: dim count, name
        // length, type, dims, name.
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(static_cast<std::int32_t>(type));
        for (std::int32_t d : ne) i32(d);
        bytes(name.data(), name.size());
        if (sparse_) {
            std::uint64_t rows = 1;
            for (std::size_t i = 1; i < ne.size(); ++i) rows *= static_cast<std::uint64_t>(ne[i]);
            // Skips the bytes the data would take, as row size times the product of the remaining
            // dims.
            out_.seekp(static_cast<std::streamoff>(ggml_row_size(type, ne[0]) * rows),
                       std::ios::cur);
        } else if (type == GGML_TYPE_F32) {
            bytes(values.data(), values.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(values.size());
            ggml_fp32_to_fp16_row(values.data(), half.data(),
                                  static_cast<std::int64_t>(values.size()));
            bytes(half.data(), half.size() * sizeof(ggml_fp16_t));
        } else {
            // As whisper.cpp's quantizer does it: the whole matrix in one chunk, row by row.
            const std::int64_t rowLength = ne[0];
            // values must hold a whole number of rows of ne[0] elements each.
            const std::int64_t rows = static_cast<std::int64_t>(values.size()) / rowLength;
            std::vector<char> packed(ggml_row_size(type, rowLength) *
                                     static_cast<std::size_t>(rows));
            // Passes no importance matrix. The returned byte count is what gets written.
            const std::size_t size = ggml_quantize_chunk(type, values.data(), packed.data(), 0,
                                                         rows, rowLength, nullptr);
            bytes(packed.data(), size);
        }
    }

    void finish() {
        // Taken before closing, because in sparse mode this position, not the written bytes, is
        // the file's true size.
        const std::streamoff end = out_.tellp();
        out_.close();
        if (!out_) throw ModelWriteError("cannot write model file: " + path_.string());
        // A seek past the end writes nothing: the last tensor's hole is made here.
        if (sparse_) std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(end));
    }

  private:
    std::filesystem::path path_;
    std::ofstream out_;
    std::mt19937 random_;
    bool sparse_;
};

// Multiplies in size_t so products of two int32 sizes do not overflow int.
std::size_t count(std::int32_t a, std::int32_t b = 1) {
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

// Weights of a linear layer, scaled to its fan-in so activations stay in range.
void linear(ModelFile& f, ggml_type wtype, const std::string& prefix, std::int32_t in,
            std::int32_t out, bool bias) {
    // For example, in = 64 gives a scale of 0.125. The weight dims are {in, out}, so each of the
    // out rows holds in values.
    const float scale = 1.0f / std::sqrt(static_cast<float>(in));
    f.tensor(prefix + ".weight", {in, out}, wtype, f.randomValues(count(in, out), scale));
    if (bias) f.tensor(prefix + ".bias", {out}, GGML_TYPE_F32, f.randomValues(count(out), 0.02f));
}

// Identity initialisation: weight 1 and bias 0.
void layerNorm(ModelFile& f, const std::string& prefix, std::int32_t n) {
    f.tensor(prefix + ".weight", {n}, GGML_TYPE_F32, std::vector<float>(count(n), 1.0f));
    f.tensor(prefix + ".bias", {n}, GGML_TYPE_F32, std::vector<float>(count(n), 0.0f));
}

void attention(ModelFile& f, ggml_type wtype, const std::string& prefix, std::int32_t n) {
    linear(f, wtype, prefix + ".query", n, n, true);
    // The key projection is written with no bias tensor, unlike the other three.
    linear(f, wtype, prefix + ".key", n, n, false);
    linear(f, wtype, prefix + ".value", n, n, true);
    linear(f, wtype, prefix + ".out", n, n, true);
}

void mlp(ModelFile& f, ggml_type wtype, const std::string& prefix, std::int32_t n) {
    layerNorm(f, prefix + "_ln", n);
    // Expands to 4n and projects back down to n.
    linear(f, wtype, prefix + ".0", n, 4 * n, true);
    linear(f, wtype, prefix + ".2", 4 * n, n, true);
}

// Throws std::invalid_argument with the message of the first check that fails, before any file is
// created.
void validate(const TinyWhisperOptions& o) {
    auto require = [](bool ok, const char* message) {
        if (!ok) throw std::invalid_argument(message);
    };
    require(o.nState > 0 && o.nHead > 0 && o.nState % o.nHead == 0,
            "state width must be a positive multiple of the head count");
    require(o.nAudioLayers > 0 && o.nTextLayers > 0, "layer counts must be positive");
    require(o.nMels > 0, "mel band count must be positive");
    require(o.nAudioCtx > 0 && o.nAudioCtx <= kMaxAudioCtx, "audio context must be 1..1500");
    require(o.nTextCtx >= kMinTextCtx, "text context must be at least 16");
    const ggml_type wtype = matrixType(o.weightType);
    // The message depends on the block size: 256 for the k-quant types, 32 for the other quantized
    // types.
    require(o.nState % ggml_blck_size(wtype) == 0,
            ggml_blck_size(wtype) == 256
                ? "state width must be a multiple of 256 for the k-quant types"
                : "state width must be a multiple of 32 for the quantized types");
    require(o.vocabTokens == 0 || o.vocabTokens >= kMinVocabTokens,
            "a reduced vocabulary needs at least 128 tokens");
    // A sparse model has no embedding values to edit, so the pinned modes below require a dense
    // file.
    require(!o.sparse || o.output == ModelOutput::Random,
            "a sparse model has no weights to favour a token with");
    if (o.output == ModelOutput::Word) {
        require(!o.word.empty() && o.word.size() <= kMaxWordBytes,
                "favoured word must be 1..128 bytes");
        require(o.word != " ", "the blank token cannot be the favoured word");
    }
}

void writeModel(const std::filesystem::path& path, const TinyWhisperOptions& o) {
    const std::int32_t nVocab = o.multilingual ? kMultilingualVocabSize : kEnglishVocabSize;
    const SpecialTokens special = specialTokens(o.multilingual);
    const std::int32_t n = o.nState;
    const ggml_type wtype = matrixType(o.weightType);
    // The convolution weights are F32 only in an all-F32 model and F16 in every other case.
    const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;

    ModelFile f(path, o.seed, o.sparse);

    f.i32(GGML_FILE_MAGIC);
    // The state width and head count appear twice, once for the audio side and once for the text
    // side.
    for (std::int32_t v : {nVocab, o.nAudioCtx, n, o.nHead, o.nAudioLayers, o.nTextCtx, n, o.nHead,
                           o.nTextLayers, o.nMels}) {
        f.i32(v);
    }
    f.i32(storedFtype(o.weightType));

    const std::vector<float> filters = melFilters(o.nMels);
    f.i32(o.nMels);
    f.i32(kFftBins);
    f.bytes(filters.data(), filters.size() * sizeof(float));

    // Text tokens only: whisper.cpp names the special tokens itself.
    std::int32_t wordId = -1;
    // The written vocabulary has ids 0 to eot − 1, or fewer ids when a reduced size is asked for.
    const std::vector<std::string> vocabulary = buildVocabulary(
        o.vocabTokens > 0 ? std::min(o.vocabTokens, special.eot) : special.eot, o, wordId);
    f.i32(static_cast<std::int32_t>(vocabulary.size()));
    for (const std::string& token : vocabulary) {
        f.i32(static_cast<std::int32_t>(token.size()));
        f.bytes(token.data(), token.size());
    }

    // Encoder.
    f.tensor("encoder.positional_embedding", {n, o.nAudioCtx}, GGML_TYPE_F32,
             f.randomValues(count(n, o.nAudioCtx), 0.1f));
    // The fan-in of a width-3 kernel over nMels input channels.
    const float conv1Scale = 1.0f / std::sqrt(3.0f * static_cast<float>(o.nMels));
    f.tensor("encoder.conv1.weight", {3, o.nMels, n}, vtype,
             f.randomValues(count(3 * o.nMels, n), conv1Scale));
    f.tensor("encoder.conv1.bias", {1, n}, GGML_TYPE_F32, f.randomValues(count(n), 0.02f));
    const float conv2Scale = 1.0f / std::sqrt(3.0f * static_cast<float>(n));
    f.tensor("encoder.conv2.weight", {3, n, n}, vtype, f.randomValues(count(3 * n, n), conv2Scale));
    f.tensor("encoder.conv2.bias", {1, n}, GGML_TYPE_F32, f.randomValues(count(n), 0.02f));
    for (std::int32_t i = 0; i < o.nAudioLayers; ++i) {
        const std::string block = "encoder.blocks." + std::to_string(i);
        layerNorm(f, block + ".attn_ln", n);
        attention(f, wtype, block + ".attn", n);
        mlp(f, wtype, block + ".mlp", n);
    }
    layerNorm(f, "encoder.ln_post", n);

    // Decoder.
    f.tensor("decoder.positional_embedding", {n, o.nTextCtx}, GGML_TYPE_F32,
             f.randomValues(count(n, o.nTextCtx), 0.1f));

    // The logits are the final hidden state times the token embedding. A pinned model makes
    // that hidden state the constant unit vector e0 (layer norm weight 0, bias e0), so each
    // token's logit is column 0 of its embedding row, the same at every step.
    const bool pinned = o.output != ModelOutput::Random;
    // Indexing this below is safe only because validate rules out pinned sparse models, whose
    // vector would be empty.
    std::vector<float> embedding = f.randomValues(count(n, nVocab), 0.5f);
    if (pinned) {
        // Index t × n is element 0 of token t's row, which is the only element the pinned hidden
        // state e0 reads.
        for (std::int32_t t = 0; t < nVocab; ++t) embedding[count(t, n)] = 0.0f;
        // eot gets logit 40, the favoured word or beg gets 30, and every other token gets 0.
        embedding[count(special.eot, n)] = kFirstChoiceLogit;
        const std::int32_t second = o.output == ModelOutput::Word ? wordId : special.beg;
        embedding[count(second, n)] = kSecondChoiceLogit;
    }
    f.tensor("decoder.token_embedding.weight", {n, nVocab}, wtype, embedding);

    for (std::int32_t i = 0; i < o.nTextLayers; ++i) {
        const std::string block = "decoder.blocks." + std::to_string(i);
        layerNorm(f, block + ".attn_ln", n);
        attention(f, wtype, block + ".attn", n);
        layerNorm(f, block + ".cross_attn_ln", n);
        attention(f, wtype, block + ".cross_attn", n);
        mlp(f, wtype, block + ".mlp", n);
    }
    if (pinned) {
        // Weight 0 removes the normalised input, so the layer's output is this bias, e0, at every
        // step.
        std::vector<float> bias(count(n), 0.0f);
        bias[0] = 1.0f;
        f.tensor("decoder.ln.weight", {n}, GGML_TYPE_F32, std::vector<float>(count(n), 0.0f));
        f.tensor("decoder.ln.bias", {n}, GGML_TYPE_F32, bias);
    } else {
        layerNorm(f, "decoder.ln", n);
    }

    f.finish();
}

}  // namespace

std::string_view weightTypeName(WeightType type) { return info(type).name; }

// Exact, case-sensitive match against the table names. Returns nullopt for unknown names.
std::optional<WeightType> weightTypeFromName(std::string_view name) {
    for (const TypeInfo& t : kTypes) {
        if (t.name == name) return t.type;
    }
    return std::nullopt;
}

void writeTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperOptions& options) {
    validate(options);
    // Writing to a separate ".partial" path means a failure never leaves a truncated file at path.
    std::filesystem::path partial = path;
    partial += ".partial";
    try {
        writeModel(partial, options);
        std::filesystem::rename(partial, path);
    } catch (const std::filesystem::filesystem_error& e) {
        std::error_code ignored;
        // Uses the error_code overload so that cleanup cannot throw and hide the original error.
        std::filesystem::remove(partial, ignored);
        throw ModelWriteError(std::string("cannot write model file: ") + e.what());
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
}

// A 440 Hz sine at 16 kHz, so count = 16000 gives one second of tone with peak amplitude
// amplitude.
std::vector<float> toneSamples(std::size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] =
            amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    return samples;
}

}  // namespace parlowen::testmodel
