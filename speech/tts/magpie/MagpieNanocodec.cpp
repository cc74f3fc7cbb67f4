/*
 * Turns codebook rows into audio by running the codec model over fixed-width windows of frames.
 * The constructor reads the window width from the model's declared 'tokens' shape and derives a
 * stride from it. decode slides that window along the frames. Each call gets some frames of left
 * context, whose output samples are discarded, and the window's remaining samples are written at
 * their frame offset in one preallocated buffer. Samples a window fails to produce stay zero and
 * are reported in a warning.
 */
#include "sonaveil/tts/magpie/MagpieNanocodec.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/magpie/MagpieConstants.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The logger is built once, on first use, and shared by every codec instance.
const AppLogger& nanocodecLogger() {
    static const AppLogger logger("MagpieNanocodec");
    return logger;
}

// Windows of 256 frames or more stand alone; shorter ones keep 16 frames of left context.
constexpr std::int64_t kStandaloneFrames = 256;
constexpr std::int64_t kContextFrames = 16;

}  // namespace

MagpieNanocodec::MagpieNanocodec(std::shared_ptr<const platform::ml::Model> model,
                                 std::int64_t numCodebooks, std::int64_t samplesPerFrame)
    : model_(std::move(model)), numCodebooks_(numCodebooks), samplesPerFrame_(samplesPerFrame) {
    if (!model_) throw std::invalid_argument("the nanocodec needs a model");
    // Far above the codec's 1024, and small enough that no sample offset can overflow.
    if (numCodebooks < 1 || samplesPerFrame < 1 || samplesPerFrame > (std::int64_t{1} << 20)) {
        throw std::invalid_argument("the nanocodec needs at least one codebook and 1 to 1048576 "
                                    "samples per frame, got " +
                                    std::to_string(numCodebooks) + " and " +
                                    std::to_string(samplesPerFrame));
    }
    // The window width must be known before the stride can be derived from it.
    tIn_ = detectInputFrames(*model_, MagpieConstants::nanocodecDefaultFrames);
    // With 256 or more frames, each window holds only new frames: the stride equals the width and
    // there is no overlap. Below that, a width of 64 gives a stride of 48, so each window repeats
    // the 16 frames before it. The floor of 1 keeps decode advancing when the width is 16 or less.
    stride_ = tIn_ >= kStandaloneFrames ? tIn_ : std::max<std::int64_t>(tIn_ - kContextFrames, 1);
}

// Uses the third dimension of the 'tokens' input as the frames per window. A missing input, a
// missing constraint, fewer than three dimensions, a size below 1, or a size above maxInputFrames
// each give defaultFrames instead.
std::int64_t MagpieNanocodec::detectInputFrames(const platform::ml::Model& model,
                                                std::int64_t defaultFrames) {
    const auto* tokens = model.modelDescription().input("tokens");
    if (!tokens || !tokens->multiArrayConstraint) return defaultFrames;
    const auto& shape = tokens->multiArrayConstraint->shape;
    if (shape.size() < 3 || shape[2] < 1) return defaultFrames;
    if (shape[2] > maxInputFrames) {
        nanocodecLogger().warning("nanocodec declares " + std::to_string(shape[2]) +
                                  " frames per window, above the " +
                                  std::to_string(maxInputFrames) + " it can use; using " +
                                  std::to_string(defaultFrames));
        return defaultFrames;
    }
    return shape[2];
}

std::vector<float> MagpieNanocodec::decode(
    const std::vector<std::vector<std::int32_t>>& codes) const {
    // Row 0 sets the frame count. Later rows may be longer, and their extra codes are ignored, but
    // a shorter row is rejected.
    if (codes.size() != static_cast<std::size_t>(numCodebooks_)) {
        throw std::invalid_argument("the nanocodec takes " + std::to_string(numCodebooks_) +
                                    " code rows, got " + std::to_string(codes.size()));
    }
    const std::size_t frames = codes[0].size();
    for (std::size_t k = 1; k < codes.size(); ++k) {
        if (codes[k].size() < frames) {
            throw std::invalid_argument("code row " + std::to_string(k) + " holds " +
                                        std::to_string(codes[k].size()) +
                                        " codes, fewer than the first row's " +
                                        std::to_string(frames));
        }
    }
    // An empty first row returns empty audio without calling the model.
    if (frames == 0) return {};
    const auto t = static_cast<std::int64_t>(frames);
    const std::int64_t s = samplesPerFrame_;
    std::int64_t total = 0;
    // The compiler builtin reports whether frames times samples overflowed 64 bits. The product is
    // also checked against the largest vector size before anything is allocated.
    if (__builtin_mul_overflow(t, s, &total) ||
        static_cast<std::uint64_t>(total) > std::vector<float>().max_size()) {
        throw std::invalid_argument("the nanocodec cannot hold " + std::to_string(frames) +
                                    " frames of " + std::to_string(s) + " samples");
    }
    // The zero fill matters: any sample no window writes stays silent.
    std::vector<float> out(static_cast<std::size_t>(total), 0.0f);
    const std::int64_t overlap = tIn_ - stride_;
    // One input tensor is reused for every window, and all of its slots are rewritten each time.
    MultiArray tokens({1, numCodebooks_, tIn_}, MultiArrayDataType::int32);
    std::int32_t* slots = tokens.dataAs<std::int32_t>();
    std::int64_t window = 0;
    // m is the first frame whose audio this window owns.
    for (std::int64_t m = 0; m < t; m += stride_, ++window) {
        for (std::int64_t k = 0; k < numCodebooks_; ++k) {
            const auto& row = codes[static_cast<std::size_t>(k)];
            for (std::int64_t i = 0; i < tIn_; ++i) {
                // The window starts overlap frames before m. Indices before frame 0 repeat frame
                // 0, and indices past the end repeat the last frame. Example: width 64, stride 48
                // and 100 frames. The third window has m of 96 and reads frames 80 to 99, then
                // frame 99 another 44 times.
                const std::int64_t f = std::clamp<std::int64_t>(m - overlap + i, 0, t - 1);
                slots[k * tIn_ + i] = row[static_cast<std::size_t>(f)];
            }
        }
        const auto outputs =
            model_->prediction(platform::ml::DictionaryFeatureProvider({{"tokens", tokens}}));
        const auto audioValue = outputs->featureValue("audio");
        const MultiArray* audio = audioValue ? audioValue->multiArray() : nullptr;
        if (!audio) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");
        // These are the samples this window owns: a full stride, or less for the last window. In
        // the example above that is 4 frames times s.
        const std::int64_t wanted = std::min((t - m) * s, stride_ * s);
        // This caps the count by what the model actually returned after the skipped context
        // samples. The result can be zero or negative.
        const std::int64_t n = std::min(wanted, audio->count() - overlap * s);
        if (n >= 1) {
            // Typed reads, whatever the element type and layout of the output.
            const std::vector<float> values = audio->floatValues(overlap * s + n);
            // The context samples are skipped, and the rest land at frame m's sample offset in the
            // output.
            std::copy(values.begin() + overlap * s, values.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(m * s));
        }
        // A short window is not fatal: its missing samples stay zero and only a warning is logged.
        if (n < wanted) {
            nanocodecLogger().warning(
                "nanocodec window " + std::to_string(window) + " (frames " + std::to_string(m) +
                " to " + std::to_string(m + wanted / s - 1) + ") returned " +
                std::to_string(audio->count()) + " samples; " +
                std::to_string(wanted - std::max<std::int64_t>(n, 0)) + " samples stay silent");
        }
    }
    return out;
}

}  // namespace sonaveil
