#pragma once
// Decides, one decoded Whisper segment at a time, whether the text is a typical hallucination
// for silence or noise (courtesy words, channel phrases, caption credits, sound tags).
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::core {

// Absent when the segment is to be dropped; otherwise the text to keep, trimmed of surrounding
// white space with its letter case unchanged. `audio_duration` is the length in seconds of the
// whole decoded buffer. Invalid UTF-8 in `text` is read with U+FFFD in its place.
std::optional<std::string> is_hallucination(std::string_view text, float audio_duration);

}  // namespace quorvale::core
