/*
 * Builds the per-index .npy file names for speaker embeddings, audio embeddings and each
 * codebook's local-transformer output projection, e.g. speaker 2 gives speaker_2.npy and codebook
 * 3 gives out_proj_3_weight.npy and out_proj_3_bias.npy.
 */
#include "sonaveil/tts/magpie/MagpieConstants.hpp"

namespace sonaveil::MagpieConstants {

std::string Files::speakerFile(std::int64_t index) {
    return "speaker_" + std::to_string(index) + ".npy";
}

std::string Files::audioEmbeddingFile(std::int64_t index) {
    return "audio_embedding_" + std::to_string(index) + ".npy";
}

std::string Files::LocalTransformer::outProjWeightFile(std::int64_t codebook) {
    return "out_proj_" + std::to_string(codebook) + "_weight.npy";
}

std::string Files::LocalTransformer::outProjBiasFile(std::int64_t codebook) {
    return "out_proj_" + std::to_string(codebook) + "_bias.npy";
}

}  // namespace sonaveil::MagpieConstants
