/*
 * Maps each streaming model variant to its raw string, display name and download repository
 * through one constant table, and builds the matching recognition engine. Row lookups index the
 * table by the enumerator's integer value, while parsing a raw string scans the rows in order.
 * Variants fall into two engine families. The two Nemotron variants get a Nemotron manager with
 * their chunk size, and every other variant gets an end-of-utterance manager with its EOU chunk
 * size.
 */
#include "sonaveil/streaming/StreamingModelVariant.hpp"

#include "sonaveil/streaming/StreamingEouAsrManager.hpp"
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"

namespace sonaveil {

namespace {

struct Row {
    StreamingModelVariant variant;
    std::string_view raw;
    std::string_view display;
    Repo repo;
};

constexpr std::array<Row, 5> kRows = {{
    {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)",
     Repo::parakeetEou160},
    {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)",
     Repo::parakeetEou320},
    {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
     Repo::parakeetEou1280},
    {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)",
     Repo::nemotronStreaming560},
    {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)",
     Repo::nemotronStreaming1120},
}};

// There is no bounds check. The row is right only while each enumerator's integer value equals its
// position in kRows.
const Row& row(StreamingModelVariant variant) { return kRows[static_cast<std::size_t>(variant)]; }

}  // namespace

// Lists the variants in the same order as kRows. The result is a reference to one static array
// that is built on the first call.
const std::array<StreamingModelVariant, 5>& allStreamingModelVariants() {
    static const std::array<StreamingModelVariant, 5> all = {
        StreamingModelVariant::parakeetEou160ms, StreamingModelVariant::parakeetEou320ms,
        StreamingModelVariant::parakeetEou1280ms, StreamingModelVariant::nemotron560ms,
        StreamingModelVariant::nemotron1120ms};
    return all;
}

std::string_view toRawValue(StreamingModelVariant variant) noexcept { return row(variant).raw; }

// Matches the raw column exactly and case-sensitively. For example, "nemotron-560ms" yields
// nemotron560ms, while "Nemotron-560ms" or an empty string yields nullopt.
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view raw) {
    for (const Row& r : kRows) {
        if (r.raw == raw) return r.variant;
    }
    return std::nullopt;
}

// Any family other than nemotron, including an out-of-range value, maps to "parakeet-eou".
std::string_view toRawValue(StreamingEngineFamily family) noexcept {
    return family == StreamingEngineFamily::nemotron ? "nemotron" : "parakeet-eou";
}

std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view raw) {
    if (raw == "parakeet-eou") return StreamingEngineFamily::parakeetEou;
    if (raw == "nemotron") return StreamingEngineFamily::nemotron;
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) noexcept {
    return row(variant).display;
}

Repo repo(StreamingModelVariant variant) noexcept { return row(variant).repo; }

bool isNemotron(StreamingModelVariant variant) noexcept {
    return variant == StreamingModelVariant::nemotron560ms ||
           variant == StreamingModelVariant::nemotron1120ms;
}

// Only the three Parakeet EOU variants carry an EOU chunk size. The Nemotron ones reach default
// and return nullopt, which pairs with nemotronChunkSize to split the families in makeEngine.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept {
    switch (variant) {
        case StreamingModelVariant::parakeetEou160ms:
            return StreamingChunkSize::ms160;
        case StreamingModelVariant::parakeetEou320ms:
            return StreamingChunkSize::ms320;
        case StreamingModelVariant::parakeetEou1280ms:
            return StreamingChunkSize::ms1280;
        default:
            return std::nullopt;
    }
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept {
    if (variant == StreamingModelVariant::nemotron560ms) return NemotronChunkSize::ms560;
    if (variant == StreamingModelVariant::nemotron1120ms) return NemotronChunkSize::ms1120;
    return std::nullopt;
}

// A missing configuration becomes a default-constructed one. Nemotron variants are tried first.
// Every listed variant without a Nemotron chunk size is a Parakeet EOU one, so the eouChunkSize
// dereference below has a value for each of them.
std::unique_ptr<StreamingAsrManager> makeEngine(
    StreamingModelVariant variant, std::optional<platform::ml::ModelConfiguration> configuration) {
    const platform::ml::ModelConfiguration config =
        configuration.value_or(platform::ml::ModelConfiguration{});
    if (const auto size = nemotronChunkSize(variant)) {
        return std::make_unique<StreamingNemotronAsrManager>(config, *size);
    }
    return std::make_unique<StreamingEouAsrManager>(config, *eouChunkSize(variant), 1280, false);
}

}  // namespace sonaveil
