/*
 * Builds a token vocabulary from a UTF-8 text file, one token per line with its zero-based line
 * index as its id, and encodes a character sequence into fixed-length input ids, attention mask
 * and token-type ids. Construction reads the vocabulary and then resolves the four special tokens;
 * a missing one throws LoadError. encode wraps the kept characters in the [CLS] and [SEP] ids,
 * maps characters absent from the vocabulary to [UNK], pads with [PAD] up to maxLength, and
 * records where each kept character's id sits.
 */
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

using BertLoadError = MandarinBertTokenizer::LoadError;

// Every line, including an empty one, consumes an id, so ids equal line indices. insert_or_assign
// makes a repeated line keep the id of its last occurrence. Example: "a\nb\n" gives a=0 and b=1.
MandarinBertTokenizer::Vocab readVocab(const std::filesystem::path& file) {
    const std::string text = vocabulary::readUtf8FileText(file);
    if (text.empty()) throw BertLoadError::emptyVocab(file);
    MandarinBertTokenizer::Vocab vocab;
    std::size_t from = 0;
    std::int64_t id = 0;
    // The <= lets a last line without a trailing line feed be read; after it, from becomes size+1
    // and the loop ends.
    while (from <= text.size()) {
        const std::size_t feed = std::min(text.find('\n', from), text.size());
        std::string_view line = std::string_view(text).substr(from, feed - from);
        // The empty piece after a final line feed is no token.
        if (feed == text.size() && line.empty() && from > 0) break;
        from = feed + 1;
        // Strips CRLF endings so tokens match across line-end styles.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Checked before the narrowing cast so every stored id fits in int32.
        if (id > INT32_MAX) {
            throw std::runtime_error("BERT vocab at " + file.string() +
                                     " has more lines than token ids");
        }
        vocab.insert_or_assign(std::string(line), static_cast<std::int32_t>(id));
        ++id;
    }
    return vocab;
}

}  // namespace

// Besides the message, keeps the failure kind and a detail string: the missing token or the file
// path.
MandarinBertTokenizer::LoadError::LoadError(Kind kind, const std::string& description,
                                            std::string detail)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(
    std::string token) {
    const std::string description = "BERT vocab is missing required special token '" + token + "'";
    return LoadError(Kind::missingSpecialToken, description, std::move(token));
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(
    std::filesystem::path file) {
    return LoadError(Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty",
                     file.string());
}

MandarinBertTokenizer::MandarinBertTokenizer(const std::filesystem::path& vocabURL)
    : MandarinBertTokenizer(readVocab(vocabURL)) {}

MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab)
    : vocab_(std::move(vocab)), special_(resolveSpecialTokens(vocab_)) {}

// Looks up the tokens in the order [CLS], [SEP], [PAD], [UNK], so the first missing one is the one
// reported.
MandarinBertTokenizer::SpecialTokens MandarinBertTokenizer::resolveSpecialTokens(
    const Vocab& vocab) {
    const auto id = [&vocab](const char* token) {
        const auto found = vocab.find(token);
        if (found == vocab.end()) throw BertLoadError::missingSpecialToken(token);
        return found->second;
    };
    SpecialTokens special{};
    special.clsId = id("[CLS]");
    special.sepId = id("[SEP]");
    special.padId = id("[PAD]");
    special.unkId = id("[UNK]");
    return special;
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(
    std::span<const std::string> characters, std::size_t maxLength) const {
    // Two slots are reserved for [CLS] and [SEP]; a maxLength below 2 keeps no characters.
    // Example: 5 characters with maxLength 4 keeps 2, giving ids [CLS, c0, c1, SEP] and positions
    // [1, 2].
    const std::size_t kept = std::min(characters.size(), maxLength >= 2 ? maxLength - 2 : 0);
    Encoded out;
    // Covers both the padded length and the unpadded count of kept characters plus the two special
    // ids.
    out.inputIds.reserve(std::max(maxLength, kept + 2));
    out.tokenPositionForChar.reserve(kept);
    out.inputIds.push_back(special_.clsId);
    for (std::size_t k = 0; k < kept; ++k) {
        // Recorded before the push, so it is the index of this character's id, one past its
        // character index because [CLS] comes first.
        out.tokenPositionForChar.push_back(static_cast<std::ptrdiff_t>(out.inputIds.size()));
        const auto found = vocab_.find(characters[k]);
        out.inputIds.push_back(found != vocab_.end() ? found->second : special_.unkId);
    }
    out.inputIds.push_back(special_.sepId);
    // Real tokens, including [CLS] and [SEP], get mask 1; padding added below gets 0.
    out.attentionMask.assign(out.inputIds.size(), 1);
    if (out.inputIds.size() < maxLength) {
        out.inputIds.resize(maxLength, special_.padId);
        out.attentionMask.resize(maxLength, 0);
    }
    // All token types are 0, a single segment.
    out.tokenTypeIds.assign(maxLength, 0);
    return out;
}

}  // namespace sonaveil
