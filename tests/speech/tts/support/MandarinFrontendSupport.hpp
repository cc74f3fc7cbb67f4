#pragma once
// Writers of the Mandarin front end's data files for tests: the pinyin dictionary's two binary
// files, the HMM tables, the tokenizer vocabulary, the polyphone catalogue and lexicon texts.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"

namespace sonaveil::test {

using SingleRecord = std::pair<std::uint32_t, std::vector<std::string>>;
using PhraseRecord = std::pair<std::string, std::vector<std::string>>;

inline void appendLittleEndian(std::string& out, std::uint32_t value, int width) {
    for (int k = 0; k < width; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
}

// The count byte and the readings, each with its length byte.
inline void appendReadings(std::string& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<char>(readings.size()));
    for (const std::string& reading : readings) {
        out.push_back(static_cast<char>(reading.size()));
        out += reading;
    }
}

// "pinyin_single.bin": code point, then the readings.
inline std::string pinyinSinglesBytes(const std::vector<SingleRecord>& records) {
    std::string out;
    for (const auto& [codePoint, readings] : records) {
        appendLittleEndian(out, codePoint, 4);
        appendReadings(out, readings);
    }
    return out;
}

// "pinyin_phrases.bin": the phrase's byte length and bytes, then the readings.
inline std::string pinyinPhrasesBytes(const std::vector<PhraseRecord>& records) {
    std::string out;
    for (const auto& [phrase, readings] : records) {
        appendLittleEndian(out, static_cast<std::uint32_t>(phrase.size()), 2);
        out += phrase;
        appendReadings(out, readings);
    }
    return out;
}

inline void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline void writeBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    writeBytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Both dictionary files in the folder, under the names the voice's assets use.
inline void writePinyinDict(const std::filesystem::path& folder,
                            const std::vector<SingleRecord>& singles,
                            const std::vector<PhraseRecord>& phrases) {
    writeBytes(folder / "pinyin_single.bin", pinyinSinglesBytes(singles));
    writeBytes(folder / "pinyin_phrases.bin", pinyinPhrasesBytes(phrases));
}

// The three HMM table files in the folder.
inline void writeJiebaTables(const std::filesystem::path& folder,
                             const MandarinJiebaHmmTables& tables) {
    const auto data = tables.serializedData();
    writeBytes(folder / "jieba_hmm_start.bin", data.start);
    writeBytes(folder / "jieba_hmm_trans.bin", data.trans);
    writeBytes(folder / "jieba_hmm_emit.bin", data.emit);
}

// Tables that allow only words of two characters (begin, end, begin, end...), with an equal
// emission row for each character given.
inline MandarinJiebaHmmTables twoCharacterWordTables(const std::vector<std::string>& characters) {
    constexpr double no = -std::numeric_limits<double>::infinity();
    std::unordered_map<std::string, MandarinJiebaHmmTables::Row> emit;
    for (const std::string& c : characters) emit[c] = {-1.0, -1.0, -1.0, -1.0};
    return MandarinJiebaHmmTables(
        {0, no, no, no}, {{no, no, 0, no}, {no, no, no, no}, {0, no, no, no}, {no, no, no, no}},
        std::move(emit));
}

// Lines joined with line feeds, each ended by one, as "vocab.txt", "POLYPHONIC_CHARS.txt" and
// lexicon files are written.
inline std::string textLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// The four special tokens of the tokenizer, then the characters.
inline std::vector<std::string> bertVocabLines(const std::vector<std::string>& characters) {
    std::vector<std::string> lines{"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
    lines.insert(lines.end(), characters.begin(), characters.end());
    return lines;
}

}  // namespace sonaveil::test
