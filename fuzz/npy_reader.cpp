// NumPy array files of the synthesis engines. The first input byte says whether the rest is
// parsed as bytes or written to a file and read from there. A failure other than the documented
// ones, or an array whose data does not match its shape, is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/tts/frontend/NpyReader.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

using namespace sonaveil;

namespace {

void check(const NpyReader::Array& array) {
    std::size_t count = 1;
    for (const std::int64_t dimension : array.shape) {
        if (dimension < 0) fuzz::fail("a negative dimension was accepted");
        count *= static_cast<std::size_t>(dimension);
    }
    if (array.shape.empty() || count != array.count()) fuzz::fail("data does not match the shape");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 2);
    try {
        if (choice.parser == 0) {
            check(NpyReader::parse(
                std::span(reinterpret_cast<const std::uint8_t*>(choice.bytes.data()),
                          choice.bytes.size()),
                "input.npy"));
        } else {
            check(
                NpyReader::read(fuzz::inputFile(fuzz::scratchFolder(), "input.npy", choice.bytes)));
        }
    } catch (const MagpieError&) {
    } catch (const std::system_error&) {
    } catch (...) {
        fuzz::unexpected("NpyReader");
    }
    return 0;
}
