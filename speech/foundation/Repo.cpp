/*
 * Maps each Repo value to its registry name, optional sub path and local folder through one
 * constant table, indexed by the enum's value. The raw value is the owner prefix plus the name.
 * remotePath keeps only the part of the name before the first slash, so several repos share one
 * remote repository and differ by sub path. Parsing scans the table and compares whole raw values.
 */
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

namespace {

constexpr std::string_view kOwner = "Veltrion/";

struct Entry {
    Repo repo;
    std::string_view name;
    std::string_view subPath;  // empty: none
    std::string_view folder;   // empty: the name without "-coreml"
};

// Row i must describe the Repo whose underlying value is i, because entry indexes by that value
// without reading the repo field.
constexpr std::array<Entry, 32> kEntries = {{
    {Repo::vad, "silero-vad-coreml", "", "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "parakeet-ctc-0.6b-zh-cn-coreml", "", "parakeet-ctc-zh-cn"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms",
     "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms",
     "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::nemotronStreaming160, "nemotron-speech-streaming-en-0.6b-coreml/160ms",
     "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
    {Repo::nemotronStreaming80, "nemotron-speech-streaming-en-0.6b-coreml/80ms",
     "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    {Repo::diarizer, "speaker-diarization-coreml", "", "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "", "kokoro"},
    {Repo::dedaduRav, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::dedaduRavZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "", "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "", "pocket-tts"},
    {Repo::qwen3Asr, "qwen3-asr-0.6b-coreml/f32", "f32", ""},
    {Repo::qwen3AsrInt8, "qwen3-asr-0.6b-coreml/int8", "int8", ""},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "", "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "q8",
     "cohere-transcribe/q8"},
    {Repo::magpieTts, "magpie-tts-multilingual-357m-coreml", "", "magpie-tts"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "", "supertonic-3"},
}};

// Expects one of the 32 listed Repo values, whose underlying value is its row.
const Entry& entry(Repo repo) { return kEntries[static_cast<std::size_t>(repo)]; }

// Searching again from the erase point removes repeated matches too: a-coreml-coreml becomes a.
std::string removingAll(std::string text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
    return text;
}

}  // namespace

// Built once from the table, so the order follows the table rows.
const std::array<Repo, 32>& allRepos() {
    static const std::array<Repo, 32> cases = [] {
        std::array<Repo, 32> all{};
        for (std::size_t i = 0; i < kEntries.size(); ++i) all[i] = kEntries[i].repo;
        return all;
    }();
    return cases;
}

std::string toRawValue(Repo repo) { return std::string(kOwner) + std::string(name(repo)); }

// A linear scan that builds each row's raw value and compares it whole, so a name without the
// owner prefix does not match.
std::optional<Repo> repoFromRawValue(std::string_view raw) {
    for (const Entry& e : kEntries) {
        if (toRawValue(e.repo) == raw) return e.repo;
    }
    return std::nullopt;
}

std::string_view name(Repo repo) { return entry(repo).name; }

// For ls-eend-coreml/optimized/ami this yields the owner prefix plus ls-eend-coreml; a name
// without a slash is kept whole, since find returns npos and substr then takes everything.
std::string remotePath(Repo repo) {
    const std::string_view n = name(repo);
    return std::string(kOwner) + std::string(n.substr(0, n.find('/')));
}

// Empty table text is reported as nullopt rather than as an empty view.
std::optional<std::string_view> subPath(Repo repo) {
    if (entry(repo).subPath.empty()) return std::nullopt;
    return entry(repo).subPath;
}

// Rows with an empty folder derive it from the name: qwen3-asr-0.6b-coreml/f32 becomes
// qwen3-asr-0.6b/f32.
std::string folderName(Repo repo) {
    const Entry& e = entry(repo);
    if (!e.folder.empty()) return std::string(e.folder);
    return removingAll(std::string(e.name), "-coreml");
}

const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions() {
    static const std::array<ParakeetEncoderPrecision, 2> cases = {ParakeetEncoderPrecision::int8,
                                                                  ParakeetEncoderPrecision::int4};
    return cases;
}

// Any value other than int8 prints as int4.
std::string_view toRawValue(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int8 ? "int8" : "int4";
}

// An exact, case-sensitive match; INT8 or an empty string gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

}  // namespace sonaveil
