// The program text parser of compiled model folders. Weight references stay references here
// (the model_folder target reads weight files); everything else a hostile text can say is parsed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/ProgramText.hpp"

using namespace platform::ml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    try {
        const auto program = detail::parseProgram(text);
        for (const auto& fn : program.functions) {
            for (const auto& st : fn.body) (void)st.label();
            for (const auto& in : fn.inputs) (void)in.type.describe();
        }
    } catch (const MLError&) {
    }
    return 0;
}
