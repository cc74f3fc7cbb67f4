#pragma once
// The whisper.cpp entry points the processor calls, gathered so tests can stand in for the
// ones whose failures real models cannot produce (a state that cannot be created, a failed
// inference) and watch the parameters a transcription passes.
#include <functional>
#include <memory>

#include <whisper.h>

#include "quorvale/core/audio/processor.hpp"

namespace quorvale::core::detail {

struct WhisperCalls {
    // Reads the model through `loader`, over the descriptor of the checked file.
    std::function<whisper_context*(whisper_model_loader* loader, whisper_context_params params)>
        initContext = whisper_init_with_params_no_state;
    std::function<whisper_state*(whisper_context* context)> initState = whisper_init_state;
    std::function<int(whisper_context* context, whisper_state* state, whisper_full_params params,
                      const float* samples, int count)>
        fullWithState = whisper_full_with_state;
    std::function<int(whisper_state* state)> segmentCount = whisper_full_n_segments_from_state;
    std::function<const char*(whisper_state* state, int segment)> segmentText =
        whisper_full_get_segment_text_from_state;
};

struct ProcessorAccess {
    // A processor over the given entry points (the real ones by default).
    static std::shared_ptr<AudioProcessor> create(WhisperCalls calls);
};

}  // namespace quorvale::core::detail
