// Custom vocabulary files, read from a file; the first input byte chooses the format (even: the
// JSON form, odd: the plain-text form of one term per line), the rest is the file. Besides a
// failure the loader does not document, a finding is an empty term kept, or a term of the text
// form that still holds a line break.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/vocabulary/CustomVocabularyConfig.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"
#include "foundation/UnicodeText.hpp"

using namespace sonaveil;

namespace {

void checkTerms(const CustomVocabularyContext& context, bool lines) {
    for (const auto& term : context.terms) {
        if (term.text().empty()) fuzz::fail("an empty term was kept");
        if (term.aliases()) {
            for (const auto& alias : *term.aliases())
                if (alias.empty()) fuzz::fail("an empty alias was kept");
        }
        if (!lines) continue;
        for (const char32_t c : unicode::scalars(term.text())) {
            if (unicode::isNewline(c)) fuzz::fail("a term of one line holds a line break");
        }
    }
}

void json(const std::filesystem::path& file, std::string_view text) {
    try {
        const auto context = CustomVocabularyContext::load(file);
        checkTerms(context, false);
        // The decoded form writes out and reads back as itself.
        const auto config = CustomVocabularyConfig::decode(text);
        const auto again = CustomVocabularyConfig::decode(config.encode());
        if (again.terms.size() != config.terms.size() || again.alpha != config.alpha ||
            again.minTermLength != config.minTermLength)
            fuzz::fail("the encoded vocabulary reads back differently");
        for (std::size_t k = 0; k < config.terms.size(); ++k) {
            const auto& a = config.terms[k];
            const auto& b = again.terms[k];
            if (a.text() != b.text() || a.weight() != b.weight() || a.aliases() != b.aliases() ||
                a.tokenIds() != b.tokenIds() || a.ctcTokenIds() != b.ctcTokenIds())
                fuzz::fail("a term reads back differently after encoding");
        }
    } catch (const DecodingError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "CustomVocabularyContext::load");
    } catch (const std::system_error&) {
    }
}

void text(const std::filesystem::path& file) {
    try {
        checkTerms(CustomVocabularyContext::loadFromSimpleFormat(file), true);
    } catch (const std::system_error&) {
    } catch (const std::runtime_error& e) {
        // The text that is not UTF-8 is refused with a plain runtime_error saying so.
        if (typeid(e) != typeid(std::runtime_error) ||
            std::string(e.what()).find("isn't in UTF-8 format") == std::string::npos)
            fuzz::unexpected("CustomVocabularyContext::loadFromSimpleFormat");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 2);
    const auto folder = fuzz::scratchFolder() / "custom";
    try {
        if (choice.parser == 0) {
            json(fuzz::inputFile(folder, "vocabulary.json", choice.bytes), choice.bytes);
        } else {
            text(fuzz::inputFile(folder, "vocabulary.txt", choice.bytes));
        }
    } catch (...) {
        fuzz::unexpected("a custom vocabulary reader");
    }
    return 0;
}
