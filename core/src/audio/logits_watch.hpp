#pragma once
// A model whose values break down in the computation (extreme mel filters, or weights whose
// products overflow) gives NaN or infinite logits: sampling then picks the same token at every
// step, end-of-text never comes, and whisper.cpp decodes each window to its token limit at each
// of its five fallback temperatures before it returns that token repeated. The watch sees each
// decoder step's logits and stops the inference after the first that are not finite.
#include <whisper.h>

#include <atomic>

namespace quorvale::core::detail {

class LogitsWatch {
  public:
    // Hooks the watch into `params` (its logits filter and abort callbacks); the watch must
    // outlive the inference run with them.
    void install(whisper_full_params& params);

    // Some decoder step's logits held a NaN or +infinity.
    bool tripped() const { return tripped_.load(std::memory_order_relaxed); }

  private:
    static void onLogits(whisper_context* ctx, whisper_state* state,
                         const whisper_token_data* tokens, int tokenCount, float* logits,
                         void* watch);
    static bool shouldAbort(void* watch);

    // Decoders may filter their logits on several threads at once.
    std::atomic<bool> tripped_{false};
};

// A NaN or +infinity among `count` logits. whisper.cpp itself sets -infinity for the tokens
// it suppresses, so that one is allowed.
bool logitsBrokeDown(const float* logits, int count);

}  // namespace quorvale::core::detail
