#include "audio/logits_watch.hpp"

#include <limits>

namespace quorvale::core::detail {

bool logitsBrokeDown(const float* logits, int count) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // Without early exit, so the compiler can vectorise the scan; a comparison with a NaN is
    // false, so `x < inf` fails for NaN and +infinity alone.
    bool broken = false;
    for (int i = 0; i < count; ++i) broken |= !(logits[i] < kInfinity);
    return broken;
}

void LogitsWatch::install(whisper_full_params& params) {
    params.logits_filter_callback = &LogitsWatch::onLogits;
    params.logits_filter_callback_user_data = this;
    params.abort_callback = &LogitsWatch::shouldAbort;
    params.abort_callback_user_data = this;
}

void LogitsWatch::onLogits(whisper_context* ctx, whisper_state*, const whisper_token_data*, int,
                           float* logits, void* watch) {
    if (logitsBrokeDown(logits, whisper_n_vocab(ctx))) {
        static_cast<LogitsWatch*>(watch)->tripped_.store(true, std::memory_order_relaxed);
    }
}

// whisper.cpp asks after each encoder and decoder run: the inference fails at the run after the
// broken logits.
bool LogitsWatch::shouldAbort(void* watch) { return static_cast<LogitsWatch*>(watch)->tripped(); }

}  // namespace quorvale::core::detail
