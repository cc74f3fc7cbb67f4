// The vocabulary file of the Parakeet models, read for each model version.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "sonaveil/asr/AsrModelVersion.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"

using namespace sonaveil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto models = fuzz::scratchFolder() / "models";
    // The same bytes are written as every version's vocabulary file, in a folder named for that
    // version's repository, and then loaded. Only AsrModelsError is caught, so any other exception
    // leaves the fuzz target uncaught and ends the run.
    for (const AsrModelVersion version : allAsrModelVersions()) {
        const auto folder = models / folderName(repo(version));
        std::filesystem::create_directories(folder);
        fuzz::writeFile(folder / vocabularyFile(version), fuzz::asText(data, size));
        try {
            const auto vocabulary = AsrModels::loadVocabulary(folder, version);
            for (const auto& [id, text] : vocabulary) (void)text.size();
        } catch (const AsrModelsError&) {
        }
    }
    return 0;
}
