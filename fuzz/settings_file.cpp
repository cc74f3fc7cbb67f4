// A settings file as the user's disk may hold it (cut short, edited by hand, written by another
// version), read for the text of a value the way a damaged prompt list is kept. A finding is a
// failure, or a text that is not the file's own: the value kept must be made of the file's
// bytes, never invented; or a value said to run on into the lines after it that opens no quote.
//
// QSettings' own reading of the file is Qt's and is left out: a value it streams (@Variant)
// may make it try an allocation as large as a length in the file says, which it survives when
// the allocation fails, but which the fuzzer's memory limit would report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "settings/IniValueText.hpp"

namespace {

// Whether `text` is made of lines of `file` (the lines a backslash continues are joined by
// "\n"): each of its lines lies in the file.
bool takenFrom(std::string_view file, std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (file.find(text.substr(0, end)) == std::string_view::npos) return false;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file = fuzz::asText(data, size);
    for (const std::string_view key : {"com.quorvale.namedPrompts", "k", ""}) {
        const auto text = platform::settings::iniValueText(file, key);
        if (text && !takenFrom(file, *text))
            fuzz::fail("a value text that is not the file's: " + *text);
        // Only a value that opens a quote can run on into the lines after it.
        if (platform::settings::iniValueRunsOn(file, key) &&
            (!text || text->find('"') == std::string::npos))
            fuzz::fail("a value that runs on without a quote: " + text.value_or("(none)"));
    }
    return 0;
}
