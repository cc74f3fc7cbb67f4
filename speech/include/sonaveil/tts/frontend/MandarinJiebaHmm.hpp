#pragma once
// Word segmentation of Chinese runs with the four-state character HMM of the jieba segmenter:
// each character is the begin, middle or end of a longer word or a word of its own, and the
// most likely labelling (Viterbi, log domain) gives the words.
//
// The tables come from three headerless little-endian files of 32-bit floats, states always in
// the order begin, middle, end, single: "jieba_hmm_start.bin" (4 floats), "jieba_hmm_trans.bin"
// (4 x 4, row = earlier state) and "jieba_hmm_emit.bin" (records of a 4-byte code point and
// 4 floats, in any order; the writer sorts them by code point).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaveil {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

constexpr int toRawValue(JiebaHmmState state) noexcept { return static_cast<int>(state); }
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int raw) noexcept;
inline constexpr std::array<JiebaHmmState, 4> kJiebaHmmStates{
    JiebaHmmState::begin, JiebaHmmState::middle, JiebaHmmState::end, JiebaHmmState::single};

class MandarinJiebaHmmTables {
  public:
    using Row = std::array<double, 4>;  // indexed by state

    class LoadError : public std::runtime_error {
      public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(std::string label);
        static LoadError wrongSize(std::string label, std::int64_t expected, std::int64_t actual);

        Kind kind() const noexcept { return kind_; }
        const std::string& label() const noexcept { return label_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }

      private:
        LoadError(Kind kind, const std::string& description, std::string label,
                  std::int64_t expected, std::int64_t actual);
        Kind kind_;
        std::string label_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    // `start` must hold 4 values and `trans` 4 rows of 4 (trans[p][s]: s following p); any
    // other shape throws std::invalid_argument. Emission keys are one character each;
    // canonically equivalent keys are one key.
    MandarinJiebaHmmTables(std::vector<double> start, std::vector<std::vector<double>> trans,
                           std::unordered_map<std::string, Row> emit);

    // Reads the three files of the folder, each whole. A file that cannot be opened or read
    // throws std::system_error naming it; wrong contents throw LoadError.
    static MandarinJiebaHmmTables load(const std::filesystem::path& folder);
    // Parses the three files' bytes; throws LoadError. Of records with the same code point the
    // last one counts.
    MandarinJiebaHmmTables(std::span<const std::uint8_t> startData,
                           std::span<const std::uint8_t> transData,
                           std::span<const std::uint8_t> emitData);

    struct Serialized {
        std::vector<std::uint8_t> start;
        std::vector<std::uint8_t> trans;
        std::vector<std::uint8_t> emit;
    };
    // The three files' bytes; values narrowed to 32-bit floats, emission records sorted by
    // code point.
    Serialized serializedData() const;

    const std::vector<double>& start() const noexcept { return start_; }
    const std::vector<std::vector<double>>& trans() const noexcept { return trans_; }
    const std::unordered_map<std::string, Row>& emit() const noexcept { return emit_; }
    // The emission row of one user-perceived character (compared under canonical
    // equivalence), or nothing when it is not in the table.
    const Row* emission(std::string_view character) const;

    bool operator==(const MandarinJiebaHmmTables&) const = default;

  private:
    struct Parsed;
    explicit MandarinJiebaHmmTables(Parsed parsed);

    std::vector<double> start_;
    std::vector<std::vector<double>> trans_;
    std::unordered_map<std::string, Row> emit_;
};

class MandarinJiebaHmm {
  public:
    // The score of a character missing from the emission table, in every state: finite, so
    // that such characters still compare.
    static constexpr double missingEmission = -3.14e38;

    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // The text's words in order; together they are the text. Safe from any thread.
    std::vector<std::string> cut(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

  private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace sonaveil
