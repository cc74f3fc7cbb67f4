// A history file as the store finds it at launch: any bytes open without a fault. A file that
// cannot serve is moved aside byte for byte, and the rows copied from it, like those listed and
// counted afterwards, are what a new history holds.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "FuzzSupport.hpp"
#include "quorvale/core/transcripts/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path folder = fuzz::scratchFolder() / "history";
    fuzz::resetFolder(folder);
    const std::string path = (folder / "transcripts.db").string();
    fuzz::writeFile(path, fuzz::asText(data, size));
    using quorvale::core::TranscriptStore;
    try {
        const auto opening = TranscriptStore::create_or_recover(path);
        if (!opening.store) return 0;
        if (opening.moved_aside_to) {
            std::ifstream moved(*opening.moved_aside_to, std::ios::binary);
            const std::string kept{std::istreambuf_iterator<char>(moved), {}};
            if (kept != fuzz::asText(data, size)) fuzz::fail("the moved file differs");
        }
        if (opening.salvaged && (opening.salvaged->kept < 0 || opening.salvaged->unreadable < 0))
            fuzz::fail("a negative count of entries");
        const auto rows = opening.store->get_history(20, 0);
        const std::int64_t count = opening.store->get_count();
        if (count < static_cast<std::int64_t>(rows.size()))
            fuzz::fail("fewer entries counted than listed");
    } catch (const quorvale::core::CoreError&) {
    }
    return 0;
}
