#pragma once

#include <filesystem>

// Writes a ggml Whisper model with the real layout and tiny widths: just enough for whisper.cpp
// to load it and compute log-mel features (its weights are zero; it transcribes nothing).
// The mel filterbank stored in it is a Slaney bank for whisper's 400-point transform.
void writeTinyWhisperModel(const std::filesystem::path& file, int nMels);
