/*
 * Loads, stores and writes back the tables of a four-state (begin, middle, end, single) hidden
 * Markov model, and uses them to split Mandarin text into words. The tables come from three
 * little-endian binary files: four start scores, a 4×4 transition matrix, and 20-byte emission
 * records each holding a code point and four scores. serializedData writes the same layout back.
 * Emission keys are stored in composed form, so a lookup by either composed or decomposed spelling
 * finds one row. MandarinJiebaHmm::cut runs a Viterbi search with a fixed set of allowed state
 * successions and cuts a word after each end or single label.
 */
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/UnicodeText.hpp"
#include "tts/frontend/MandarinCharacters.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

using HmmRow = MandarinJiebaHmmTables::Row;
using HmmLoadError = MandarinJiebaHmmTables::LoadError;

// Byte sizes of the tables: 4 floats of 4 bytes each, then 16 floats, then per emission a 4-byte
// code point plus 4 floats.
constexpr std::size_t kStartBytes = 16;
constexpr std::size_t kTransBytes = 64;
constexpr std::size_t kEmitRecordBytes = 20;

// These serve as indices into every four-entry row; jiebaHmmStateFromRawValue accepts exactly the
// raw values 0 to 3.
constexpr int kBegin = toRawValue(JiebaHmmState::begin);
constexpr int kMiddle = toRawValue(JiebaHmmState::middle);
constexpr int kEnd = toRawValue(JiebaHmmState::end);
constexpr int kSingle = toRawValue(JiebaHmmState::single);

// The states each state may follow; the first listed wins a tie.
constexpr std::array<std::array<int, 2>, 4> kPredecessors{{
    {kEnd, kSingle},    // begin
    {kMiddle, kBegin},  // middle
    {kBegin, kMiddle},  // end
    {kSingle, kEnd},    // single
}};

// Assembles the bytes least significant first, so the files read the same on any host byte order.
std::uint32_t hmmUint32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}

// The four bytes hold an IEEE single-precision float, which is widened to double for scoring.
double hmmFloat(const std::uint8_t* at) {
    return static_cast<double>(std::bit_cast<float>(hmmUint32(at)));
}

void appendHmmUint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// Narrows to float before writing, so a value set through the vector constructor loses precision
// over a write and read round trip.
void appendHmmFloat(std::vector<std::uint8_t>& out, double value) {
    appendHmmUint32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

// The do-while makes zero still yield "0". No padding is added, so 0x110000 gives "110000".
std::string hmmUpperHex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Emission keys are kept composed, so canonically equivalent characters share a row. A key
// whose composed form is not one scalar (the composition exclusions) stays as written, so the
// writer can still write its one code point.
std::string emitKey(std::string key) {
    std::string composed = mandarin::composed(key);
    if (unicode::scalars(composed).size() == 1) return composed;
    return key;
}

}  // namespace

// Anything outside 0 to 3 gives nullopt instead of an enum value with no named state.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}

MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, const std::string& description,
                                             std::string label, std::int64_t expected,
                                             std::int64_t actual)
    : std::runtime_error(description),
      kind_(kind),
      label_(std::move(label)),
      expected_(expected),
      actual_(actual) {}

// A truncated error carries no sizes, so both expected and actual are 0.
MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string label) {
    const std::string description = "Jieba HMM table " + label + " is truncated";
    return LoadError(Kind::truncated, description, std::move(label), 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(
    std::string label, std::int64_t expected, std::int64_t actual) {
    const std::string description = "Jieba HMM table " + label + " has size " +
                                    std::to_string(actual) + " bytes, expected " +
                                    std::to_string(expected);
    return LoadError(Kind::wrongSize, description, std::move(label), expected, actual);
}

// Holds the byte parser's result, which the private constructor moves in without the public
// constructor's shape checks or key normalization, since the parser has already produced both.
struct MandarinJiebaHmmTables::Parsed {
    std::vector<double> start;
    std::vector<std::vector<double>> trans;
    std::unordered_map<std::string, HmmRow> emit;
};

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Parsed parsed)
    : start_(std::move(parsed.start)),
      trans_(std::move(parsed.trans)),
      emit_(std::move(parsed.emit)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::vector<double> start,
                                               std::vector<std::vector<double>> trans,
                                               std::unordered_map<std::string, HmmRow> emit)
    : start_(std::move(start)), trans_(std::move(trans)) {
    // A wrong shape is a caller's mistake; the parser never makes one.
    if (start_.size() != 4) throw std::invalid_argument("Jieba HMM start table needs 4 values");
    if (trans_.size() != 4 ||
        std::any_of(trans_.begin(), trans_.end(), [](const auto& row) { return row.size() != 4; }))
        throw std::invalid_argument("Jieba HMM transition table needs 4 rows of 4 values");
    emit_.reserve(emit.size());
    // Example: a character given under both its decomposed and its composed spelling maps to one
    // composed key, and the row written under the composed spelling is the one kept.
    for (auto& [key, row] : emit) {
        std::string normalized = emitKey(key);
        // Of equivalent keys the one already in the kept form wins, whatever the map's order.
        if (normalized == key) {
            emit_.insert_or_assign(std::move(normalized), row);
        } else {
            emit_.emplace(std::move(normalized), row);
        }
    }
}

// Parses inside a lambda in the delegating call so the shared Parsed constructor can take the
// result. Each table's size is checked before it is read, and a failed check throws LoadError
// before any table is stored.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::span<const std::uint8_t> startData,
                                               std::span<const std::uint8_t> transData,
                                               std::span<const std::uint8_t> emitData)
    : MandarinJiebaHmmTables([&] {
          Parsed parsed;
          if (startData.size() != kStartBytes)
              throw HmmLoadError::wrongSize("start", kStartBytes,
                                            static_cast<std::int64_t>(startData.size()));
          for (std::size_t s = 0; s < 4; ++s) parsed.start.push_back(hmmFloat(&startData[4 * s]));
          if (transData.size() != kTransBytes)
              throw HmmLoadError::wrongSize("trans", kTransBytes,
                                            static_cast<std::int64_t>(transData.size()));
          for (std::size_t p = 0; p < 4; ++p) {
              std::vector<double> row;
              for (std::size_t s = 0; s < 4; ++s)
                  row.push_back(hmmFloat(&transData[16 * p + 4 * s]));
              parsed.trans.push_back(std::move(row));
          }
          // The emission table may be empty; it only has to contain a whole number of records.
          if (emitData.size() % kEmitRecordBytes != 0)
              throw HmmLoadError::truncated("emit (size not a multiple of " +
                                            std::to_string(kEmitRecordBytes) + ")");
          parsed.emit.reserve(emitData.size() / kEmitRecordBytes);
          for (std::size_t at = 0; at < emitData.size(); at += kEmitRecordBytes) {
              const std::uint32_t codePoint = hmmUint32(&emitData[at]);
              // A code point above U+10FFFF or inside the surrogate range has no UTF-8 form, so it
              // is rejected as a truncated-kind LoadError.
              if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
                  throw HmmLoadError::truncated("emit codepoint U+" + hmmUpperHex(codePoint));
              HmmRow row{};
              for (std::size_t s = 0; s < 4; ++s) row[s] = hmmFloat(&emitData[at + 4 + 4 * s]);
              std::string key;
              unicode::appendUtf8(key, codePoint);
              // If a code point appears twice in the file, or two code points share a composed
              // form, the row read last is kept.
              parsed.emit.insert_or_assign(emitKey(std::move(key)), row);
          }
          return parsed;
      }()) {}

// The strings from readFileText are used as raw bytes, reinterpreted rather than decoded. They
// live until the constructor returns, and the constructor stores parsed values only.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& folder) {
    const std::string start = vocabulary::readFileText(folder / "jieba_hmm_start.bin");
    const std::string trans = vocabulary::readFileText(folder / "jieba_hmm_trans.bin");
    const std::string emit = vocabulary::readFileText(folder / "jieba_hmm_emit.bin");
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return MandarinJiebaHmmTables(bytes(start), bytes(trans), bytes(emit));
}

// Writes the layout the byte constructor reads. Emission records are sorted by code point, and by
// key when two keys start with the same scalar, so the output does not depend on the hash map's
// iteration order.
MandarinJiebaHmmTables::Serialized MandarinJiebaHmmTables::serializedData() const {
    Serialized out;
    out.start.reserve(kStartBytes);
    for (const double value : start_) appendHmmFloat(out.start, value);
    out.trans.reserve(kTransBytes);
    for (const auto& row : trans_) {
        for (const double value : row) appendHmmFloat(out.trans, value);
    }
    std::vector<std::pair<char32_t, const std::pair<const std::string, HmmRow>*>> records;
    records.reserve(emit_.size());
    for (const auto& entry : emit_) {
        if (entry.first.empty()) continue;
        // Only the first scalar of each key is written; keys from the byte parser are single code
        // points. Empty keys are skipped because they have no scalar.
        records.emplace_back(unicode::scalars(entry.first).front(), &entry);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
    });
    out.emit.reserve(kEmitRecordBytes * records.size());
    for (const auto& [codePoint, entry] : records) {
        appendHmmUint32(out.emit, codePoint);
        for (const double value : entry->second) appendHmmFloat(out.emit, value);
    }
    return out;
}

// Tries the composed form first, then the character as written, which finds keys that emitKey kept
// uncomposed. Returns nullptr when neither is in the table.
const HmmRow* MandarinJiebaHmmTables::emission(std::string_view character) const {
    const std::string composed = mandarin::composed(character);
    if (const auto found = emit_.find(composed); found != emit_.end()) return &found->second;
    if (composed != character) {
        if (const auto found = emit_.find(std::string(character)); found != emit_.end())
            return &found->second;
    }
    return nullptr;
}

// Example: with labels S S B E for four characters, the words are the first character, the second,
// and the last two together.
std::vector<std::string> MandarinJiebaHmm::cut(std::string_view text) const {
    std::vector<std::string> chars = mandarin::characters(text);
    const std::size_t n = chars.size();
    // Empty text and single characters need no search and are returned as they are.
    if (n <= 1) return chars;

    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    // A character without an emission row scores the same in all four states, so its label comes
    // from the transitions around it alone.
    constexpr HmmRow missing{missingEmission, missingEmission, missingEmission, missingEmission};
    const auto emission = [&](std::size_t t) -> const HmmRow& {
        const HmmRow* row = tables_.emission(chars[t]);
        return row != nullptr ? *row : missing;
    };
    // score[t][s] is the best summed start, transition and emission score of any path ending in
    // state s at character t. back[t][s] is the state at t-1 on that path.
    std::vector<HmmRow> score(n,
                              HmmRow{minusInfinity, minusInfinity, minusInfinity, minusInfinity});
    std::vector<std::array<int, 4>> back(n, std::array<int, 4>{});
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();

    const HmmRow& first = emission(0);
    for (int s = 0; s < 4; ++s) {
        // Nothing can be the inside or end of a word at the first character.
        score[0][s] = s == kMiddle || s == kEnd ? minusInfinity : start[s] + first[s];
        back[0][s] = s;
    }
    for (std::size_t t = 1; t < n; ++t) {
        const HmmRow& e = emission(t);
        for (int s = 0; s < 4; ++s) {
            // If both predecessors score minus infinity, bestScore stays there and back keeps the
            // first listed state.
            int best = kPredecessors[s][0];
            double bestScore = minusInfinity;
            for (const int p : kPredecessors[s]) {
                const double x = (score[t - 1][p] + trans[p][s]) + e[s];
                // Strictly greater: the first listed keeps a tie, and NaN never wins.
                if (x > bestScore) {
                    best = p;
                    bestScore = x;
                }
            }
            score[t][s] = bestScore;
            back[t][s] = best;
        }
    }
    std::vector<int> label(n);
    // A word must close at the last character, so only end and single are candidates, and end wins
    // a tie.
    label[n - 1] = score[n - 1][kEnd] >= score[n - 1][kSingle] ? kEnd : kSingle;
    // t is unsigned, so the loop runs down to t == 1 and stops before it could wrap. Each step
    // follows back to the state at t-1.
    for (std::size_t t = n - 1; t >= 1; --t) label[t - 1] = back[t][label[t]];

    std::vector<std::string> words;
    std::size_t wordStart = 0;
    const auto emitWord = [&](std::size_t last) {
        std::string word;
        for (std::size_t k = wordStart; k <= last; ++k) word += chars[k];
        words.push_back(std::move(word));
        wordStart = last + 1;
    };
    // Begin and middle labels extend the current word, which starts just after the last cut.
    for (std::size_t l = 0; l < n; ++l) {
        if (label[l] == kEnd) {
            emitWord(l);
        } else if (label[l] == kSingle) {
            // A single follows an end or a single, so the word is this character alone.
            emitWord(l);
        }
    }
    if (wordStart < n) emitWord(n - 1);
    return words;
}

}  // namespace sonaveil
