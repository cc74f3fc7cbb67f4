/*
 * Turns text into CTC token id sequences by wrapping a BPE tokenizer loaded from a model folder,
 * and reports failures as typed Error values that carry a kind, a message, a path and any
 * underlying exception. load must succeed before any encoding happens. The two encode methods
 * differ only in whether a leading word boundary is requested, and tokenVariants combines them.
 */
#include "sonaveil/vocabulary/CtcTokenizer.hpp"

#include <system_error>

#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

CtcTokenizer::Error::Error(Kind kind, const std::string& description, fs::path location,
                           std::exception_ptr underlying)
    : std::runtime_error(description),
      kind_(kind),
      location_(std::move(location)),
      underlying_(std::move(underlying)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(fs::path file) {
    const std::string description = "tokenizer.json not found at " + file.string();
    return Error(Kind::tokenizerNotFound, description, std::move(file), nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, fs::path folder) {
    const std::string description = "Missing required file '" + name + "' in " + folder.string();
    return Error(Kind::missingFile, description, std::move(folder), nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    return Error(Kind::initializationFailed,
                 "Failed to initialize HuggingFace tokenizer: " + ASRError::describe(underlying),
                 {}, underlying);
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found", {},
                 nullptr);
}

// Only std::runtime_error from the directory lookup becomes applicationSupportNotFound; exceptions
// of any other type propagate unchanged.
fs::path CtcTokenizer::defaultModelDirectory() {
    try {
        return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
    } catch (const std::runtime_error&) {
        throw Error::applicationSupportNotFound();
    }
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code ec;
    // The error_code overload of exists returns false on failure instead of throwing, so an
    // unreadable path is also reported as tokenizerNotFound.
    if (!fs::exists(file, ec)) throw Error::tokenizerNotFound(file);
    try {
        // Any exception from construction, including non-std ones, is rethrown as
        // initializationFailed, with the original kept as the underlying exception_ptr.
        return std::make_shared<CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (...) {
        throw Error::initializationFailed(std::current_exception());
    }
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const {
    return bpeTokenizer_->encode(text, true);
}

std::vector<int> CtcTokenizer::encodeWithoutLeadingBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false);
}

std::vector<std::vector<int>> CtcTokenizer::tokenVariants(std::string_view text) const {
    std::vector<int> marked = encode(text);
    std::vector<int> bare = encodeWithoutLeadingBoundary(text);
    // Identical sequences collapse to one entry so callers score each distinct variant once;
    // otherwise the boundary-marked form comes first.
    if (marked == bare) return {std::move(marked)};
    return {std::move(marked), std::move(bare)};
}

}  // namespace sonaveil
