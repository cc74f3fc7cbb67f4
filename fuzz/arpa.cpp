// ARPA language model files, read from a file as the CTC decoder's loader reads them. Besides
// crashes, a finding is a table entry that is not UTF-8 (such lines are skipped) or a word of a
// table that the scorer does not find.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/vocabulary/ctc/ARPALanguageModel.hpp"
#include "foundation/UnicodeText.hpp"

using sonaveil::ARPAError;
using sonaveil::ARPALanguageModel;

namespace {

void checkWord(const std::string& word) {
    if (!sonaveil::unicode::isValidUtf8(word)) fuzz::fail("a word that is not UTF-8 was kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto path = fuzz::inputFile(fuzz::scratchFolder(), "model.arpa", fuzz::asText(data, size));
    try {
        const ARPALanguageModel model = ARPALanguageModel::load(path);
        for (const auto& [word, entry] : model.unigrams) {
            checkWord(word);
            if (model.score(word) != entry.logProb && entry.logProb == entry.logProb)
                fuzz::fail("the unigram score of \"" + word + "\" is not its table value");
        }
        for (const auto& [previous, followers] : model.bigrams) {
            checkWord(previous);
            for (const auto& [word, entry] : followers) {
                checkWord(word);
                if (model.score(word, previous) != entry.logProb && entry.logProb == entry.logProb)
                    fuzz::fail("the bigram score of \"" + previous + " " + word +
                               "\" is not its table value");
            }
        }
        (void)model.score("unseen word", std::string_view("another"));
    } catch (const ARPAError&) {
        fuzz::fail("a regular file was refused");
    } catch (...) {
        fuzz::unexpected("ARPALanguageModel::load");
    }
    return 0;
}
