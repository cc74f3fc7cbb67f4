#pragma once
// A PocketTTS speaker that takes text piece by piece and streams the frames of every piece with
// one voice, one noise stream and one Mimi decoder state, so the audio runs on between pieces.
// Its generation thread is its own: letting the session go closes its text queue and stops it.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sonaveil/foundation/Channel.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil {

class PocketTtsSession {
  public:
    struct Core;  // what the generation thread works on
    // Starts the generation thread; made by PocketTtsSynthesizer::makeSession.
    explicit PocketTtsSession(std::shared_ptr<Core> core);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Queues a text; a text after finish() or cancel() is dropped. An empty or white-space text
    // is skipped.
    void enqueue(std::string text);
    // Closes the queue: queued texts are still spoken, then the frames end.
    void finish();
    // Stops before the next step and ends the frames; waits for the generation to end unless
    // called from the generation itself.
    void cancel();

    // The frames of every text in order; each carries its text's number. An error of the
    // generation ends them after the frames made before it.
    Channel<PocketTtsSynthesizer::AudioFrame>& frames();

  private:
    std::shared_ptr<Core> core_;
    std::jthread thread_;
    std::shared_future<void> ended_;
};

namespace PocketTtsSynthesizer {

// A started session over the bound store's models: the voice is prefilled once and each chunk
// starts from a copy of it. Throws for a missing store context, model, key or constant, an
// unusable temperature or voice. A seed not given is drawn from the system's random source.
std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<std::uint64_t> seed, float temperature,
                                              PocketTtsLanguage language);

}  // namespace PocketTtsSynthesizer
}  // namespace sonaveil
