// make-test-model: writes a tiny ggml Whisper model file for tests.

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "test_model/TinyWhisperModel.hpp"

namespace {

using parlowen::testmodel::ModelOutput;
using parlowen::testmodel::TinyWhisperOptions;

// Usage mistakes exit with 2, apart from EXIT_FAILURE, which is kept for a model that could not be
// written.
constexpr int kUsageError = 2;

// Printed to stdout for --help and to stderr after every usage error.
constexpr std::string_view kUsage = R"(usage: make-test-model [options] OUTPUT

Writes a tiny Whisper model in the ggml layout that whisper.cpp loads. The same
options always give the same bytes.

  --end-of-text     favour end-of-text: transcriptions end at once with no text
  --word TEXT       favour the token TEXT (e.g. " hello"), then end-of-text
  --multilingual    51865-token vocabulary (99 languages) instead of English-only
  --state N         state width (default 16)
  --heads N         attention heads (default 2)
  --audio-layers N  encoder layers (default 1)
  --text-layers N   decoder layers (default 1)
  --mels N          mel bands (default 80)
  --audio-ctx N     audio context (default 1500)
  --text-ctx N      text context (default 448)
  --seed N          random seed (default 1)
  --type TYPE       weight matrices as f32, f16 (default), q4_0, q4_1, q5_0, q5_1,
                    q8_0, q2_k, q3_k, q4_k, q5_k or q6_k (quantized types need a
                    state width that is a multiple of 32, the k-quants of 256)
  --vocab-tokens N  write only the first N text tokens (at least 128); whisper.cpp
                    names the rest itself
  -h, --help        show this text
)";

// The whole text must be a number: "12x", "", " 12" and out-of-range values fail, and for the
// unsigned seed so does "-1".
template <typename Int>
bool parseNumber(std::string_view text, Int& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// Prints the message and then the usage text, returning the usage exit code for main to return.
int usageError(const std::string& message) {
    std::cerr << "make-test-model: " << message << "\n" << kUsage;
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    TinyWhisperOptions options;
    std::string output;

    // Arguments are read left to right, so a repeated option keeps its last value; --end-of-text
    // after --word changes the output but keeps the word.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value so it is not read again as an argument; nullptr when the
        // option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // False when the value is missing or not a whole number of the field's type.
        auto number = [&](auto& field) {
            const char* v = value();
            return v != nullptr && parseNumber(std::string_view(v), field);
        };

        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return EXIT_SUCCESS;
        } else if (arg == "--end-of-text") {
            options.output = ModelOutput::EndOfText;
        } else if (arg == "--word") {
            const char* v = value();
            if (v == nullptr) return usageError("--word needs a value");
            options.output = ModelOutput::Word;
            options.word = v;
        } else if (arg == "--type") {
            const char* v = value();
            const auto type =
                v != nullptr ? parlowen::testmodel::weightTypeFromName(v) : std::nullopt;
            if (!type) return usageError("--type needs one of the listed weight types");
            options.weightType = *type;
        } else if (arg == "--multilingual") {
            options.multilingual = true;
        } else if (arg == "--state" || arg == "--heads" || arg == "--audio-layers" ||
                   arg == "--text-layers" || arg == "--mels" || arg == "--audio-ctx" ||
                   arg == "--text-ctx" || arg == "--seed" || arg == "--vocab-tokens") {
            // The seed is the fallback because it is the one name in the list above not tested
            // first.
            const bool ok = arg == "--state"          ? number(options.nState)
                            : arg == "--heads"        ? number(options.nHead)
                            : arg == "--audio-layers" ? number(options.nAudioLayers)
                            : arg == "--text-layers"  ? number(options.nTextLayers)
                            : arg == "--mels"         ? number(options.nMels)
                            : arg == "--audio-ctx"    ? number(options.nAudioCtx)
                            : arg == "--text-ctx"     ? number(options.nTextCtx)
                            : arg == "--vocab-tokens" ? number(options.vocabTokens)
                                                      : number(options.seed);
            if (!ok) return usageError(std::string(arg) + " needs a whole number");
        } else if (!arg.empty() && arg.front() == '-') {
            return usageError("unknown option " + std::string(arg));
        } else if (output.empty()) {
            output = arg;
        } else {
            return usageError("only one output file");
        }
    }
    // Checked after the loop, since the output may come before or after the options.
    if (output.empty()) return usageError("no output file");

    // std::invalid_argument must be caught before std::exception, its base: option values
    // whisper.cpp cannot use are usage errors with the usage text, while ModelWriteError and other
    // failures print only the message and exit with EXIT_FAILURE.
    try {
        parlowen::testmodel::writeTinyWhisperModel(output, options);
    } catch (const std::invalid_argument& e) {
        return usageError(e.what());
    } catch (const std::exception& e) {
        std::cerr << "make-test-model: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
