#pragma once
// PocketTTS synthesis fixtures: a store loaded over the loopback hub with in-process models that
// record what they are given. The flow language model follows a per-step end-of-speech script
// and can hold one call until released (so a test can stop a generation mid-step without
// sleeping); the flow decoder's velocity is constant; the Mimi decoder echoes its latent plus
// 100 x its own frame counter.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest {

inline constexpr std::int64_t kLayers = 6;
inline constexpr float kVelocity = 0.25f;

// What the models saw, and the flow language model's script.
struct ModelLog {
    std::mutex mutex;
    std::condition_variable changed;
    // Logit of a chunk's step (counted from the NaN start sequence); others are -10.
    std::map<std::int64_t, float> eosAtStep;
    std::optional<std::int64_t> failAtCall;  // flowlm call that throws
    std::optional<std::int64_t> holdAtCall;  // flowlm call that waits for release()
    std::function<void()> onCall;            // run at every flowlm call, outside the lock
    std::optional<double> condPosition;      // every position cond_step gives, if not one on
    bool held = false;
    bool released = false;

    std::int64_t condCalls = 0;
    std::int64_t stepCalls = 0;
    std::int64_t mimiCalls = 0;
    std::vector<std::int64_t> steps;      // per flowlm call: the step within its chunk
    std::vector<double> positions;        // per flowlm call: layer 0's position
    std::vector<std::int64_t> condBefore; // per flowlm call: cond_step calls made so far

    // Back to a fresh script and empty records.
    void reset() {
        std::lock_guard lock(mutex);
        eosAtStep.clear();
        failAtCall.reset();
        holdAtCall.reset();
        onCall = nullptr;
        condPosition.reset();
        held = released = false;
        condCalls = stepCalls = mimiCalls = 0;
        steps.clear();
        positions.clear();
        condBefore.clear();
    }
    void waitHeld() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::int64_t flowlmCalls() {
        std::lock_guard lock(mutex);
        return stepCalls;
    }
    std::int64_t allCalls() {
        std::lock_guard lock(mutex);
        return condCalls + stepCalls + mimiCalls;
    }
};

inline FeatureList layerOutputs() {
    FeatureList outputs;
    for (std::int64_t i = 0; i < kLayers; ++i) {
        outputs.push_back({cacheOutput(i), kCacheShape});
        outputs.push_back({positionOutput(i), {1}});
    }
    return outputs;
}

// Caches pass through unchanged (cheap), positions advance by one.
inline void passLayers(const FeatureProvider& in, Model::Features& out) {
    for (std::int64_t i = 0; i < kLayers; ++i) {
        const std::string n = std::to_string(i);
        out.emplace(cacheOutput(i), inputArray(in, "cache" + n));
        MultiArray next({1}, MultiArrayDataType::float32);
        next.setValue(0, inputArray(in, "position" + n).value(0) + 1);
        out.emplace(positionOutput(i), next);
    }
}

inline std::shared_ptr<Model> loggingCondStep(std::shared_ptr<ModelLog> log) {
    return CallableModel::make(describe({{"conditioning", {1, 1, 1024}}}, layerOutputs()),
                               [log](const FeatureProvider& in, platform::ml::ModelState*) {
                                   std::optional<double> position;
                                   {
                                       std::lock_guard lock(log->mutex);
                                       ++log->condCalls;
                                       position = log->condPosition;
                                   }
                                   Model::Features out;
                                   passLayers(in, out);
                                   for (std::int64_t i = 0; position && i < kLayers; ++i) {
                                       MultiArray given({1}, MultiArrayDataType::float32);
                                       given.setValue(0, *position);
                                       out.insert_or_assign(positionOutput(i), given);
                                   }
                                   return out;
                               });
}

inline std::shared_ptr<Model> scriptedFlowLMStep(std::shared_ptr<ModelLog> log) {
    FeatureList outputs = layerOutputs();
    outputs.push_back({"transformer_out", {1, 1, 1024}});
    outputs.push_back({"eos_logit", {1, 1, 1}});
    return CallableModel::make(
        describe({{"sequence", {1, 1, 32}}, {"bos_emb", {32}}}, outputs),
        [log](const FeatureProvider& in, platform::ml::ModelState*) {
            const bool start = std::isnan(inputArray(in, "sequence").value(0));
            std::function<void()> onCall;
            float logit = -10.0f;
            {
                std::unique_lock lock(log->mutex);
                const std::int64_t call = log->stepCalls++;
                const std::int64_t step = start || log->steps.empty() ? 0 : log->steps.back() + 1;
                log->steps.push_back(step);
                log->positions.push_back(inputArray(in, "position0").value(0));
                log->condBefore.push_back(log->condCalls);
                if (const auto found = log->eosAtStep.find(step); found != log->eosAtStep.end()) {
                    logit = found->second;
                }
                if (log->holdAtCall == call) {
                    log->held = true;
                    log->changed.notify_all();
                    log->changed.wait(lock, [&] { return log->released; });
                }
                if (log->failAtCall == call) throw std::runtime_error("flowlm_step failed");
                onCall = log->onCall;
            }
            if (onCall) onCall();
            Model::Features out;
            passLayers(in, out);
            out.emplace("transformer_out", MultiArray({1, 1, 1024}, MultiArrayDataType::float32));
            MultiArray eos({1, 1, 1}, MultiArrayDataType::float32);
            eos.setValue(0, logit);
            out.emplace("eos_logit", eos);
            return out;
        });
}

inline std::shared_ptr<Model> constantFlowDecoder() {
    return CallableModel::make(
        describe({{"transformer_out", {1, 1024}}, {"latent", {1, 32}}, {"s", {1, 1}}, {"t", {1, 1}}},
                 {{"velocity", {1, 32}}}),
        [](const FeatureProvider&, platform::ml::ModelState*) {
            MultiArray velocity({1, 32}, MultiArrayDataType::float32);
            for (std::int64_t i = 0; i < 32; ++i) velocity.setValue(i, kVelocity);
            return Model::Features{{"velocity", velocity}};
        });
}

inline std::shared_ptr<Model> loggingMimiDecoder(std::shared_ptr<ModelLog> log) {
    auto inner = countingMimiDecoder();
    return CallableModel::make(inner->modelDescription(),
                               [log, inner](const FeatureProvider& in, platform::ml::ModelState*) {
                                   {
                                       std::lock_guard lock(log->mutex);
                                       ++log->mimiCalls;
                                   }
                                   return inner->predictionFeatures(in);
                               });
}

// A store over a published placeholder pack whose loader hands out the models above.
class SynthesisFixture : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        PocketTtsResourceDownloader::resetBackfillFailuresForTesting();
        writePlaceholderPack(staging_.path());
        hubtest::FakeRepo(kRemote).folder("v2/english", staging_.path()).publish(server());
        hubtest::FakeRepo(kRemote).file("mimi_encoderv2.mlmodelc/coremldata.bin", "encoder").publish(server());
        store_ = makeStore();
    }

    PocketTtsModelStore::ModelLoader loader() {
        return [log = log_](const fs::path& folder, const platform::ml::ModelConfiguration&) {
            const std::string name = folder.filename().string();
            if (name == "cond_step.mlmodelc") return loggingCondStep(log);
            if (name.starts_with("flowlm_step")) return scriptedFlowLMStep(log);
            if (name == "flow_decoder.mlmodelc") return constantFlowDecoder();
            if (name == "mimi_decoder.mlmodelc") return loggingMimiDecoder(log);
            if (name == "mimi_encoderv2.mlmodelc") return echoEncoder(125);
            return describedModel({}, {});
        };
    }
    std::unique_ptr<PocketTtsModelStore> makeStore() {
        return std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, models(),
                                                     PocketTtsPrecision::int8, loader());
    }

    testsupport::TempDir staging_;
    std::shared_ptr<ModelLog> log_ = std::make_shared<ModelLog>();
    std::unique_ptr<PocketTtsModelStore> store_;
};

// Every frame of a stream, or the error that ended it.
struct Drained {
    std::vector<PocketTtsSynthesizer::AudioFrame> frames;
    std::optional<std::string> error;
};
template <class Stream>
Drained drain(Stream& stream) {
    Drained out;
    try {
        while (auto frame = stream.next()) out.frames.push_back(std::move(*frame));
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace sonaveil::pockettest
