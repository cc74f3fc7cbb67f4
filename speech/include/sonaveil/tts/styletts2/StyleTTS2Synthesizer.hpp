#pragma once
// Token ids and a reference mel into 24 kHz samples through the eight StyleTTS2 stages: text
// encoder, bert, reference encoder, seeded diffusion sampler, duration predictor, F0/N and
// harmonic source, decoder front and upsampling decoder. Keeps no state between calls.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2ModelStore.hpp"

namespace sonaveil {

class StyleTTS2Synthesizer {
  public:
    using Inputs = std::map<std::string, platform::ml::FeatureValue>;

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 rows of `referenceFrames` values. Throws StyleTTS2Error:
    // invalidTensorShape for no tokens or a mel of another size (before any model runs),
    // noBucketAvailable above 256 tokens, and the stages' errors.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokens,
                                  const std::vector<float>& referenceMel,
                                  std::int64_t referenceFrames, std::uint64_t seed, float alpha,
                                  float beta) const;

    // One prediction; a failure becomes inferenceFailed for the stage.
    static platform::ml::Model::Features predict(const platform::ml::Model& model, Inputs inputs,
                                                 const std::string& stage);

    const std::shared_ptr<StyleTTS2ModelStore>& store() const noexcept { return store_; }

  private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonaveil
