/*
 * Holds the Mimi decoder's streaming state and runs one decoder step. loadInitialMimiState builds
 * a float32 tensor for each named shape. It fills the tensor from a .bin file in the language's
 * mimi_init_state folder when that file has exactly the right size, and leaves it as constructed
 * otherwise. runMimiDecoder feeds one latent plus the current state tensors to the model and reads
 * one frame of samples. It then stores each state output under its input name, so the same
 * MimiState threads through consecutive calls, and stateMapping must name inputs the loaded state
 * contains.
 */
#include <cstring>
#include <system_error>
#include <utility>

#include "files/RegularFile.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil::PocketTtsSynthesizer {

namespace {

namespace fs = std::filesystem;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Far above any state tensor of the decoder, and small enough that a hostile shape cannot ask
// for gigabytes.
constexpr std::int64_t kMaxStateElements = std::int64_t{1} << 26;

// Only plain names become file names: nothing can lead out of the state folder.
bool isPlainName(const std::string& name) {
    // Only ASCII letters, digits and underscores count, so dots and slashes are rejected and a
    // name like "../x" never forms a path.
    if (name.empty()) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_';
        if (!plain) return false;
    }
    return true;
}

// Multiplies the dimensions, with overflow guarded before each multiplication.
std::int64_t elementCount(const std::string& name, const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0) {
            throw PocketTTSError::processingFailed("Mimi state '" + name +
                                                   "' has a negative dimension");
        }
        // A zero dimension ends the count at 0 at once, even if later dimensions are huge.
        if (dimension == 0) return 0;
        // Dividing before multiplying keeps the product in range. For example, {1024, 131072}
        // fails because 1024 exceeds 2^26 / 131072 = 512.
        if (dimension > kMaxStateElements || count > kMaxStateElements / dimension) {
            throw PocketTTSError::processingFailed("Mimi state '" + name + "' has more than " +
                                                   std::to_string(kMaxStateElements) + " elements");
        }
        count *= dimension;
    }
    return count;
}

}  // namespace

// Both float types come back as floats, and only the first `count` values are returned; extra ones
// are ignored.
std::vector<float> readFloats(const MultiArray& array, std::int64_t count) {
    const MultiArrayDataType type = array.dataType();
    if (type != MultiArrayDataType::float32 && type != MultiArrayDataType::float16) {
        throw PocketTTSError::processingFailed("Mimi audio output is " +
                                               std::string(platform::ml::dataTypeName(type)) +
                                               ", expected float32 or float16");
    }
    if (array.count() < count) {
        throw PocketTTSError::processingFailed("Mimi audio output holds " +
                                               std::to_string(array.count()) + " values, expected " +
                                               std::to_string(count));
    }
    return array.floatValues(count);
}

MimiState loadInitialMimiState(const fs::path& languageRoot,
                               const std::map<std::string, std::vector<std::int64_t>>& stateShapes) {
    const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : stateShapes) {
        const std::int64_t count = elementCount(name, shape);
        MultiArray tensor(shape, MultiArrayDataType::float32);  // zero-filled
        // The tensor keeps its constructed contents, with no error, when the name is not plain,
        // the shape is empty, or the file is missing or the wrong size. exists with an error_code
        // reports false instead of throwing.
        if (count > 0 && isPlainName(name)) {
            const fs::path file = folder / (name + ".bin");
            std::error_code ec;
            if (fs::exists(file, ec)) {
                platform::files::RegularFile reader(file);
                // The size decides before anything is read: a file of another size is no state.
                if (reader.size() == static_cast<std::uint64_t>(count) * 4) {
                    const std::string bytes = reader.readAll();
                    // The bytes are copied only when the amount read also matches; they are taken
                    // as raw float32 in host byte order.
                    if (bytes.size() == static_cast<std::size_t>(count) * 4) {
                        std::memcpy(tensor.dataAs<float>(), bytes.data(), bytes.size());
                    }
                }
            }
        }
        state.tensors.insert_or_assign(name, std::move(tensor));
    }
    return state;
}

std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                  const Model& model, const std::string& audioOutput,
                                  const std::vector<PocketTtsMimiKeys::StatePair>& stateMapping) {
    constexpr std::int64_t latentSize = PocketTtsConstants::latentDim;
    // Only the first latentSize values are used.
    if (static_cast<std::int64_t>(latent.size()) < latentSize) {
        throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) +
                                               " values, expected " + std::to_string(latentSize));
    }
    MultiArray latentArray({1, latentSize}, MultiArrayDataType::float32);
    std::memcpy(latentArray.dataAs<float>(), latent.data(), latentSize * sizeof(float));
    std::map<std::string, FeatureValue> inputs = {{"latent", latentArray}};
    for (const auto& pair : stateMapping) {
        const auto found = state.tensors.find(pair.input);
        if (found == state.tensors.end()) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        // Each state tensor is passed under its input name next to the [1, latentSize] latent.
        inputs.insert_or_assign(pair.input, found->second);
    }
    Model::Features outputs =
        model.predictionFeatures(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
    const auto audio = outputs.find(audioOutput);
    const MultiArray* audioArray = audio == outputs.end() ? nullptr : audio->second.multiArray();
    if (audioArray == nullptr) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // Each call yields exactly samplesPerFrame samples.
    std::vector<float> samples = readFloats(*audioArray, PocketTtsConstants::samplesPerFrame);
    for (const auto& pair : stateMapping) {
        const auto found = outputs.find(pair.output);
        MultiArray* next = found == outputs.end() ? nullptr : found->second.multiArray();
        if (next == nullptr) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output +
                                                   " (for " + pair.input + ")");
        }
        // The output is stored under the input's name so the next call feeds it back as input.
        state.tensors.insert_or_assign(pair.input, *next);
    }
    return samples;
}

}  // namespace sonaveil::PocketTtsSynthesizer
