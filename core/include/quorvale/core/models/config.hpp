#pragma once
// The Whisper model catalogue built into the library: its record type, the public copy of the
// list, and the read-only access the downloader uses.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::core {

// One catalogue entry.
struct TranscriptionModelConfig {
    std::string name;
    std::string description;
    // The model's file name inside the models folder; the key entries are found by.
    std::string filename;
    std::string download_url;
    std::uint32_t size_mb = 0;
    std::string model_type;
    std::optional<std::string> encoder_url;
    // Folder the encoder archive unpacks into, inside the models folder.
    std::optional<std::string> encoder_filename;
    std::optional<std::int32_t> threads;

    bool operator==(const TranscriptionModelConfig&) const = default;
};

// A copy of the catalogue, smallest model first.
std::vector<TranscriptionModelConfig> get_available_transcription_models();

// The process-wide catalogue, built on first use and never changed afterwards; the reference
// stays valid for the life of the process. Throws std::runtime_error if the embedded text
// cannot be read (a build defect; operations turn it into an internal failure); the next use
// tries again.
const std::vector<TranscriptionModelConfig>& models_catalogue();

// The first entry, in list order, whose filename equals `filename` byte for byte.
const TranscriptionModelConfig* find_catalogue_model(std::string_view filename);
const TranscriptionModelConfig* find_catalogue_model(
    const std::vector<TranscriptionModelConfig>& list, std::string_view filename);

// Reads a catalogue text into records sorted by size_mb (stable). Throws std::runtime_error
// "Failed to parse embedded models.toml: <reason>" when the text is unreadable.
std::vector<TranscriptionModelConfig> parse_models_toml(std::string_view text);

}  // namespace quorvale::core

template <>
struct std::hash<quorvale::core::TranscriptionModelConfig> {
    std::size_t operator()(const quorvale::core::TranscriptionModelConfig& c) const noexcept {
        std::size_t seed = 0;
        auto mix = [&seed](std::size_t h) {
            seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(std::hash<std::string>{}(c.name));
        mix(std::hash<std::string>{}(c.description));
        mix(std::hash<std::string>{}(c.filename));
        mix(std::hash<std::string>{}(c.download_url));
        mix(std::hash<std::uint32_t>{}(c.size_mb));
        mix(std::hash<std::string>{}(c.model_type));
        mix(std::hash<std::optional<std::string>>{}(c.encoder_url));
        mix(std::hash<std::optional<std::string>>{}(c.encoder_filename));
        mix(std::hash<std::optional<std::int32_t>>{}(c.threads));
        return seed;
    }
};
