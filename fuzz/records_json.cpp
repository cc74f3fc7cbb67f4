// The JSON records the library and the app read back: transcription results and their parts,
// the speaker database's speakers and embedding history, chunk embeddings, pipeline timings, and
// the app's list of named prompts. The first input byte chooses the record, the rest is the
// text. Besides a failure other than the decoder's documented one, a finding is a decoded record
// that its own encoder cannot write, or that reads back as another record.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "prompts/NamedPromptStore.hpp"
#include "SpeechFuzzSupport.hpp"
#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/diarization/online/ChunkEmbedding.hpp"
#include "sonaveil/diarization/online/PipelineTimings.hpp"
#include "sonaveil/diarization/online/Speaker.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

using namespace sonaveil;

namespace {

constexpr std::size_t kRecords = 8;

// Decodes, encodes and decodes again; `same` compares the two decoded records.
template <class Decode, class Encode, class Same>
void roundTrip(const char* record, std::string_view text, Decode decode, Encode encode,
               Same same) {
    decltype(decode(text)) first;
    try {
        first = decode(text);
    } catch (const DecodingError&) {
        return;
    }
    std::string written;
    try {
        written = encode(first);
    } catch (const std::domain_error& e) {
        fuzz::fail(std::string("a decoded ") + record + " cannot be written: " + e.what());
    }
    try {
        if (!same(first, decode(written)))
            fuzz::fail(std::string("a ") + record + " reads back differently: " + written);
    } catch (const DecodingError& e) {
        fuzz::fail(std::string("a written ") + record + " does not decode: " + e.what());
    }
}

template <class T>
bool equal(const T& a, const T& b) {
    return a == b;
}

// Dates pass through seconds as a double and may move by a tick; everything else is exact.
bool sameHistory(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].segmentId() != b[k].segmentId() || a[k].embedding() != b[k].embedding())
            return false;
    }
    return true;
}

bool sameSpeaker(const Speaker& a, const Speaker& b) {
    return a.id() == b.id() && a.name == b.name && a.currentEmbedding == b.currentEmbedding &&
           a.duration == b.duration && a.updateCount == b.updateCount &&
           a.isPermanent == b.isPermanent && sameHistory(a.rawEmbeddings, b.rawEmbeddings);
}

// Records without a default constructor are held in a vector of at most one.
template <class T>
struct One {
    std::vector<T> value;
};

void namedPrompts(std::string_view text) {
    using parlowen::NamedPromptStore;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto prompts = NamedPromptStore::decodePrompts(bytes);
    if (!prompts) return;
    const auto again = NamedPromptStore::decodePrompts(NamedPromptStore::encodePrompts(*prompts));
    if (!again) fuzz::fail("a written prompt list does not decode");
    if (*again != *prompts) fuzz::fail("a prompt list reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, kRecords);
    const std::string_view text = choice.bytes;
    try {
        switch (choice.parser) {
            case 0:
                roundTrip(
                    "result", text, [](std::string_view t) { return ASRResult::fromJson(t); },
                    [](const ASRResult& r) { return r.toJson(); }, equal<ASRResult>);
                break;
            case 1:
                roundTrip(
                    "token timing", text,
                    [](std::string_view t) { return tokenTimingFromJson(t); },
                    [](const TokenTiming& t) { return toJson(t); }, equal<TokenTiming>);
                break;
            case 2:
                roundTrip(
                    "performance record", text,
                    [](std::string_view t) { return performanceMetricsFromJson(t); },
                    [](const ASRPerformanceMetrics& m) { return toJson(m); },
                    equal<ASRPerformanceMetrics>);
                break;
            case 3:
                roundTrip(
                    "speaker", text,
                    [](std::string_view t) { return One<Speaker>{{Speaker::fromJson(t)}}; },
                    [](const One<Speaker>& s) { return s.value.at(0).toJson(); },
                    [](const One<Speaker>& a, const One<Speaker>& b) {
                        return sameSpeaker(a.value.at(0), b.value.at(0));
                    });
                break;
            case 4:
                roundTrip(
                    "history entry", text,
                    [](std::string_view t) {
                        return One<RawEmbedding>{{RawEmbedding::fromJson(t)}};
                    },
                    [](const One<RawEmbedding>& e) { return e.value.at(0).toJson(); },
                    [](const One<RawEmbedding>& a, const One<RawEmbedding>& b) {
                        return sameHistory(a.value, b.value);
                    });
                break;
            case 5:
                roundTrip(
                    "chunk embedding", text,
                    [](std::string_view t) { return ChunkEmbedding::fromJson(t); },
                    [](const ChunkEmbedding& e) { return e.toJson(); }, equal<ChunkEmbedding>);
                break;
            case 6:
                roundTrip(
                    "pipeline timing", text,
                    [](std::string_view t) { return PipelineTimings::fromJson(t); },
                    [](const PipelineTimings& p) { return p.toJson(); }, equal<PipelineTimings>);
                break;
            default:
                namedPrompts(text);
                break;
        }
    } catch (...) {
        fuzz::unexpected("a record decoder");
    }
    return 0;
}
