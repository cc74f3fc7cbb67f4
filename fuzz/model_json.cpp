// JSON files that describe a model folder, each read as its loader reads it; the first input
// byte chooses the format, the rest is the text:
//   0  a Nemotron streaming model's "metadata.json" (from a file)
//   1  the LS-EEND configuration of a diarizer model's metadata, decoded and checked
//   2  a Parakeet CTC model set's "vocab.json" (from the set's folder)
//   3  the offline diarizer's "plda-parameters.json" (from a models folder)
// A failure other than the reader's documented ones is a finding, and so is a configuration
// that passes its checks but cannot be used as one: sizes whose products overflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/diarization/lseend/LSEENDError.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerModels.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/streaming/NemotronStreamingConfig.hpp"
#include "sonaveil/vocabulary/ctc/CtcZhCnConfig.hpp"
#include "sonaveil/vocabulary/ctc/ParakeetLanguageModels.hpp"

using namespace sonaveil;

namespace {

constexpr std::size_t kParsers = 4;

void nemotron(const std::filesystem::path& file, std::string_view text) {
    try {
        const auto config = NemotronStreamingConfig::load(file);
        (void)config.samplesPerChunk();
        if (NemotronStreamingConfig::parse(text) != config)
            fuzz::fail("the same text read twice gave two configurations");
    } catch (const ASRError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "NemotronStreamingConfig::load");
    } catch (const std::system_error&) {
    }
}

void lseend(std::string_view text) {
    LSEENDMetadata metadata;
    try {
        metadata = LSEENDMetadata::decode(text);
    } catch (const DecodingError&) {
        return;
    }
    // What encode writes decodes to the same configuration.
    try {
        if (LSEENDMetadata::decode(metadata.encode()) != metadata &&
            metadata.frameDurationSeconds == metadata.frameDurationSeconds)
            fuzz::fail("the encoded configuration reads back differently");
    } catch (const DecodingError& e) {
        if (std::isfinite(metadata.frameDurationSeconds))
            fuzz::fail(std::string("the encoded configuration does not decode: ") + e.what());
    }
    try {
        metadata.validate();
    } catch (const LSEENDError&) {
        return;
    }
    (void)metadata.headDim();
    (void)metadata.melFrames();
    (void)metadata.nFFT();
}

void parakeetVocabulary(std::string_view bytes) {
    using Models = ParakeetLanguageModels<CtcZhCnConfig>;
    const auto given = fuzz::scratchFolder() / "parakeet" / "models";
    fuzz::inputFile(parakeet_ctc::modelFolder(Models::description(), given),
                    std::string(CtcZhCnConfig::vocabularyFileName), bytes);
    try {
        for (const auto& [id, token] : Models::loadVocabulary(given)) (void)token.size();
    } catch (const AsrModelsError&) {
    } catch (const std::system_error&) {
    }
}

void pldaParameters(std::string_view bytes) {
    const auto base = fuzz::scratchFolder() / "plda";
    fuzz::inputFile(base, "plda-parameters.json", bytes);
    try {
        if (OfflineDiarizerModels::readPldaPsi(base).empty()) fuzz::fail("a psi vector without values");
    } catch (const OfflineDiarizationError&) {
    } catch (const nlohmann::json::exception& e) {
        fuzz::requireJsonReadError(e, "OfflineDiarizerModels::readPldaPsi");
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, kParsers);
    try {
        switch (choice.parser) {
            case 0:
                nemotron(fuzz::inputFile(fuzz::scratchFolder() / "nemotron", "metadata.json",
                                         choice.bytes),
                         choice.bytes);
                break;
            case 1:
                lseend(choice.bytes);
                break;
            case 2:
                parakeetVocabulary(choice.bytes);
                break;
            default:
                pldaParameters(choice.bytes);
                break;
        }
    } catch (...) {
        fuzz::unexpected("a model description reader");
    }
    return 0;
}
