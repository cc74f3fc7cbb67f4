/*
 * Forces the TDT blank id in the decoder's configuration to TdtDecoderV2::blankId. A configuration
 * that already uses it is returned unchanged; otherwise decoding is rebuilt with the same encoder
 * hidden size.
 */
#include "sonaveil/asr/TdtDecoderV2.hpp"

namespace sonaveil {

namespace {

ASRConfig withV2Blank(const ASRConfig& configuration) {
    if (configuration.tdtConfig().blankId == TdtDecoderV2::blankId) return configuration;
    TdtConfig tdt = configuration.tdtConfig();
    tdt.blankId = TdtDecoderV2::blankId;
    return configuration.withDecoding(std::move(tdt), configuration.encoderHiddenSize());
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& configuration) : config(withV2Blank(configuration)) {}

}  // namespace sonaveil
