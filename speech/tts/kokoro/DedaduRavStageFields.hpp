#pragma once
// Records that hold one value per stage, in members named after the stages.
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"

namespace sonaveil::detail {

template <class Record>
auto& stageMember(Record& record, DedaduRavStage stage) {
    switch (stage) {
        case DedaduRavStage::albert:
            return record.albert;
        case DedaduRavStage::postAlbert:
            return record.postAlbert;
        case DedaduRavStage::alignment:
            return record.alignment;
        case DedaduRavStage::prosody:
            return record.prosody;
        case DedaduRavStage::noise:
            return record.noise;
        case DedaduRavStage::vocoder:
            return record.vocoder;
        case DedaduRavStage::tail:
            return record.tail;
    }
    return record.albert;
}

}  // namespace sonaveil::detail
