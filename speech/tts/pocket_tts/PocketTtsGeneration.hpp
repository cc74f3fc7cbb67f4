#pragma once
// What the streaming generator and the session share: the store read in one visit, the frame
// loop of one chunk, and the key/value cache's room for it.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil::PocketTtsSynthesizer::generation {

const AppLogger& logger();

// The bound store, or processingFailed with the context message.
PocketTtsModelStore& boundStore();
// Constants first, then the models, keys and language folder; the first missing one decides.
PocketTtsModelStore::Snapshot readStore(PocketTtsModelStore& store);
// processingFailed for a negative or non-finite temperature.
void checkTemperature(float temperature);

// The user's text as the info-level lines show it: at most the first 80 characters, as the
// application's own log shows a transcript.
std::string logPreview(std::string_view text);

// Where the cache stands after the voice's prefill: the snapshot's furthest layer offset, or
// one position for bos-before-voice and one per prompt row.
std::int64_t voicePosition(const PocketTtsVoiceData& voice);
// processingFailed when `rows` more positions do not fit the cache.
void checkPrefillRoom(std::int64_t voicePosition, std::int64_t rows);
// The budget, no larger than the positions left after `position` (with a warning when cut).
std::int64_t roomyBudget(std::int64_t budget, std::int64_t position);

// What a run reads and what it carries from chunk to chunk.
struct Engine {
    PocketTtsModelStore::Snapshot parts;
    platform::ml::MultiArray bosEmb;
    float temperature = 0;
};
struct Carried {
    MimiState mimi;
    SeededRNG rng;
};

// Steps of one prefilled chunk until the end-of-speech tail is over or the budget is used;
// stops before a step once `stop` is requested. `eos(step)` is told the first step whose logit
// is above the threshold; `emit(samples, step)` gets each frame.
void runChunk(const Engine& engine, Carried& carried, KVCacheState& cache, std::int64_t budget,
              std::int64_t tail, const std::stop_token& stop,
              const std::function<void(std::int64_t step)>& eos,
              const std::function<void(std::vector<float> samples, std::int64_t step)>& emit);

}  // namespace sonaveil::PocketTtsSynthesizer::generation
