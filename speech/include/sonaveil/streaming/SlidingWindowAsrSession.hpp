#pragma once
// Streaming recognition for several audio sources at once: one Parakeet model set, loaded once
// and shared by one sliding-window transcriber per source, and one cache-aware streaming engine
// per source.
//
// Every operation may be called from any thread. The state lock is never held across model
// downloads, loading or a transcriber's start; creations for one source run one at a time, so
// two callers creating for the same source get the same transcriber (or engine).
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSource.hpp"
#include "sonaveil/streaming/SlidingWindowAsrConfig.hpp"
#include "sonaveil/streaming/SlidingWindowAsrManager.hpp"
#include "sonaveil/streaming/StreamingAsrManager.hpp"
#include "sonaveil/streaming/StreamingModelVariant.hpp"

namespace sonaveil {

class SlidingWindowAsrSession {
  public:
    SlidingWindowAsrSession();

    // Fetches (when missing) and loads the Parakeet v3 set once.
    void loadModels();
    // The source's started transcriber; an existing one is returned as it is.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                          const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> stream(AudioSource source) const;
    // Forgets the transcriber without stopping it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine with its models loaded; an existing one is returned whatever its
    // variant.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant,
                                                      AudioSource source);
    std::shared_ptr<StreamingAsrManager> engine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels the transcribers, resets the engines, forgets them all and drops the models.
    void cleanup();

  private:
    std::optional<AsrModels> models() const;

    const AppLogger logger_{"SlidingWindowSession"};
    // One model load at a time.
    std::mutex loadMutex_;
    // Creations for one source run one at a time (index: the source).
    std::array<std::mutex, 2> streamCreation_;
    std::array<std::mutex, 2> engineCreation_;

    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonaveil
