// Cost of the TDT decoder loop per encoder frame: our loop, the buffers and the ml dispatch,
// with decoder and joint models that return fixed answers without computing anything. Prints
// frames per second and the ratio to the audio's real time (one frame is 80 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ml/CallableModel.hpp"
#include "sonaveil/asr/TdtDecoderV3.hpp"

using namespace sonaveil;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::ModelState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayConstraint;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

constexpr int kFrames = 188;  // one 15 s window
constexpr int kBlank = 8192;

FeatureDescription feature(const std::string& name, Shape shape, MultiArrayDataType type) {
    return FeatureDescription::multiArray(name, std::move(shape), type);
}

// Answers a token on every fourth frame and blank otherwise, always with duration bin 1, from
// outputs made once: the work is the dispatch alone.
std::shared_ptr<Model> idleJoint() {
    ModelDescription d;
    d.inputDescriptions = {feature("encoder_step", {1, 1024, 1}, MultiArrayDataType::float32),
                           feature("decoder_step", {1, 640, 1}, MultiArrayDataType::float32)};
    d.outputDescriptions = {feature("token_id", {1, 1, 1}, MultiArrayDataType::int32),
                            feature("token_prob", {1, 1, 1}, MultiArrayDataType::float32),
                            feature("duration", {1, 1, 1}, MultiArrayDataType::int32)};
    MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
    MultiArray blank({1, 1, 1}, MultiArrayDataType::int32);
    token.setValue(0, 17);
    blank.setValue(0, kBlank);
    MultiArray prob({1, 1, 1}, MultiArrayDataType::float32);
    prob.setValue(0, 0.9);
    MultiArray bin({1, 1, 1}, MultiArrayDataType::int32);
    bin.setValue(0, 1);
    return CallableModel::make(d, [=](const FeatureProvider& in, ModelState*) {
        const auto step = in.featureValue("encoder_step")->multiArrayValue();
        const bool emit = static_cast<const float*>(step->dataPointer())[0] > 0.5f;
        return Model::Features{
            {"token_id", emit ? token : blank}, {"token_prob", prob}, {"duration", bin}};
    });
}

std::shared_ptr<Model> idleDecoder() {
    ModelDescription d;
    d.inputDescriptions = {feature("targets", {1, 1}, MultiArrayDataType::int32),
                           feature("target_length", {1}, MultiArrayDataType::int32),
                           feature("h_in", {2, 1, 640}, MultiArrayDataType::float32),
                           feature("c_in", {2, 1, 640}, MultiArrayDataType::float32)};
    d.outputDescriptions = {feature("decoder", {1, 640, 1}, MultiArrayDataType::float32),
                            feature("h_out", {2, 1, 640}, MultiArrayDataType::float32),
                            feature("c_out", {2, 1, 640}, MultiArrayDataType::float32)};
    const MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
    return CallableModel::make(d, [=](const FeatureProvider& in, ModelState*) {
        // The state passes through: its backing copy is part of the dispatch we measure.
        return Model::Features{{"decoder", projection},
                               {"h_out", *in.featureValue("h_in")},
                               {"c_out", *in.featureValue("c_in")}};
    });
}

}  // namespace

int main() {
    MultiArray encoder({1, 1024, kFrames}, MultiArrayDataType::float32);
    for (int t = 0; t < kFrames; t += 4) encoder.setValue(t, 1.0);  // hidden 0 of frame t
    const auto decoderModel = idleDecoder();
    const auto jointModel = idleJoint();
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());

    constexpr int kRounds = 5;
    constexpr int kWindows = 40;
    double best = 1e30;
    std::size_t tokens = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int w = 0; w < kWindows; ++w) {
            TdtDecoderState state;
            tokens = decoder
                         .decode(encoder, kFrames, kFrames, *decoderModel, *jointModel, state, 0,
                                 true, 0)
                         .ySequence.size();
        }
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double frames = static_cast<double>(kFrames) * kWindows;
    const double framesPerSecond = frames / best;
    const double realTime = framesPerSecond * 0.08;
    std::printf("TDT decoder loop: %d windows of %d frames (%zu tokens each) in %.4f s\n", kWindows,
                kFrames, tokens, best);
    std::printf("frames per second: %.0f\n", framesPerSecond);
    std::printf("ratio to real time: %.0fx (goal > 1000x)\n", realTime);
    return 0;
}
