#pragma once
// The interface shared by the cache-aware streaming recognisers, so a caller drives any of them
// the same way: load, push audio, process, read the running text, finish, reset.
//
// Implementations serialise their processing calls (processBufferedAudio, finish, reset,
// cleanup, loading) on one processing lock; appendAudio takes only the sample buffer's short
// lock and never waits for inference. Callbacks run outside the state lock, so they may read
// the recogniser (getPartialTranscript and the provider getters), but must not call a
// processing operation of the same recogniser.
#include <audiofile/PcmBuffer.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonaveil {

class StreamingAsrManager {
  public:
    using TextCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    virtual std::string displayName() const = 0;
    // Makes the recogniser ready, fetching its models into the default cache when missing.
    virtual void loadModels() = 0;
    // Converts one buffer to 16 kHz mono float samples and appends them; nothing is processed.
    virtual void appendAudio(const platform::audiofile::PcmBuffer& buffer) = 0;
    // Processes every complete window among the pending samples.
    virtual void processBufferedAudio() = 0;
    // Recognises the rest of the pending samples and returns the final transcript.
    virtual std::string finish() = 0;
    // Forgets the stream (samples, tokens, caches, decoder state); keeps the models.
    virtual void reset() = 0;
    // Resets and releases the models.
    virtual void cleanup() = 0;
    virtual void setPartialCallback(TextCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

class StreamingAsrTokenTimestampProvider {
  public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Start time in ms of every accumulated token.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
  public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of every accumulated token.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
  public:
    virtual ~StreamingAsrEouProvider() = default;
    // Stream times in ms of confirmed ends of utterance.
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonaveil
