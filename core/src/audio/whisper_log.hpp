#pragma once
// whisper.cpp and ggml report through a log callback of their own and print to standard error
// until one is set: their records go through the core's log forwarding instead, under the
// targets "whisper_cpp" and "ggml", at their own levels.

namespace quorvale::core::detail {

// Points both libraries' log callbacks at the forwarding; done once, before the first call
// into whisper.cpp.
void routeWhisperLog();

}  // namespace quorvale::core::detail
