#pragma once
// The Magpie repository folder ("magpie-tts" below the models root): the models and the
// constants folder fetched as one repository download, the optional decoder prefill model, and
// the tokenizer files of each language fetched one by one.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

namespace MagpieTokenizerFiles {
// The stem of the language's tokenizer files ("english_phoneme", "french_chartokenizer"...).
std::string tokenizerName(MagpieLanguage language);
// The language's files in the "tokenizer" folder, in fetch order.
std::vector<std::string> files(MagpieLanguage language);
}  // namespace MagpieTokenizerFiles

namespace MagpieResourceDownloader {
// The most bytes one tokenizer file may have: the largest dictionaries are a few MiB.
inline constexpr std::uint64_t tokenizerFileByteLimit = 64ull << 20;

// The repository folder below `directory` (default: cacheDirectory()), completed from the hub
// when one of the required names is missing, with the decoder prefill model when asked and
// absent (allowed to fail), and the tokenizer files of `languages`. The repository download's
// error passes through unchanged; tokenizer files fail with MagpieError.
std::filesystem::path ensureModels(const std::set<MagpieLanguage>& languages,
                                   const std::optional<std::filesystem::path>& directory,
                                   bool includePrefill,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// Fetches the language's missing tokenizer files into repoDirectory/"tokenizer". A file that
// cannot be fetched (a non-2xx status, more than tokenizerFileByteLimit bytes) or written fails
// with MagpieError::tokenizerDataMissing (language code, file name), nothing written for it.
void ensureTokenizerFiles(MagpieLanguage language, const std::filesystem::path& repoDirectory);
// The synthesis models root ("Models" in the synthesis cache folder), created when absent.
std::filesystem::path cacheDirectory();
std::filesystem::path constantsURL(const std::filesystem::path& folder);
std::filesystem::path tokenizerURL(const std::filesystem::path& folder);
}  // namespace MagpieResourceDownloader

}  // namespace sonaveil
