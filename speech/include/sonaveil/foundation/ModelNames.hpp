/*
 * Holds, per model family, the exact names looked for in a repository's local folder. Most
 * families pair a bare model name with its compiled folder name, which is the bare name plus
 * ".mlmodelc", and add side files and folders such as vocabularies, tokenizers and constants. Each
 * family's NameSet-returning functions give the file sets for that family, and
 * getRequiredModelNames answers the same question keyed by repository and an optional variant
 * string. Sortformer and LSEEND have enumerated variants and build their file names from them
 * instead of storing them. Each value names a file or folder, so changing one means the file on
 * disk must be renamed to match.
 */
#pragma once
// File names inside the model repositories: per model family the compiled models ("X.mlmodelc"
// folders) and side files, and the set of files that must be in a repository's local folder
// before the family can be loaded. Sets are built once and handed out as copies.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {
// Only references to SortformerConfig appear below (the return of config and the parameter of
// matches), so this incomplete declaration is enough and the diarization header need not be
// included here.
class SortformerConfig;  // sonaveil/diarization/sortformer/SortformerConfig.hpp
}

namespace sonaveil::ModelNames {

using NameSet = std::set<std::string>;

// The required set of a repository; see the catalogue in ModelNames.cpp.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

// Both bare names here differ from their file names only by the ".mlmodelc" suffix; keep the two
// members of a pair in step when one changes.
struct Diarizer {
    static constexpr std::string_view segmentation = "pyannote_segmentation";
    static constexpr std::string_view embedding = "wespeaker_v2";
    static constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
    static constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
    static NameSet requiredModels();
};

// The PLDA parameters are a JSON side file, not a compiled model, so pldaParametersFile has no
// bare-name partner.
struct OfflineDiarizer {
    static constexpr std::string_view segmentation = "Segmentation";
    static constexpr std::string_view fbank = "FBank";
    static constexpr std::string_view embedding = "Embedding";
    static constexpr std::string_view pldaRho = "PldaRho";
    static constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
    static constexpr std::string_view fbankFile = "FBank.mlmodelc";
    static constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
    static constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
    static constexpr std::string_view pldaParametersFile = "plda-parameters.json";
    static NameSet requiredModels();
};

// encoderInt8File is the plain "Encoder.mlmodelc", while the int4 build has its own name, so a
// folder holding only "Encoder.mlmodelc" is read as the int8 encoder.
struct ASR {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view encoderInt4 = "EncoderInt4";
    static constexpr std::string_view decoder = "Decoder";
    static constexpr std::string_view jointDecision = "JointDecision";
    // The value ends in a lower-case "v3" although the member is spelled "V3"; the value is what
    // must match the file on disk.
    static constexpr std::string_view jointDecisionV3 = "JointDecisionv3";
    static constexpr std::string_view ctcHead = "CtcHead";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderInt8File = "Encoder.mlmodelc";
    static constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view jointDecisionFile = "JointDecision.mlmodelc";
    static constexpr std::string_view jointDecisionV3File = "JointDecisionv3.mlmodelc";
    static constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
    static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";

    // requiredModels is overloaded: with no argument it gives the standard set, and with a
    // precision the encoder build can vary.
    static NameSet requiredModels();       // the standard set
    static NameSet requiredModelsFused();  // preprocessor, decoder and joint only
    static NameSet requiredModels(ParakeetEncoderPrecision encoderPrecision);
    // Returns the file name of the encoder build for the given precision, so callers do not pick
    // between encoderInt8File and encoderInt4File themselves.
    static std::string_view encoderFile(ParakeetEncoderPrecision precision);
};

// "vocab.json" is also the vocabulary name of several other families, so a file name alone does
// not tell which family it belongs to; the repository folder does.
struct CTC {
    static constexpr std::string_view melSpectrogram = "MelSpectrogram";
    static constexpr std::string_view audioEncoder = "AudioEncoder";
    static constexpr std::string_view melSpectrogramFile = "MelSpectrogram.mlmodelc";
    static constexpr std::string_view audioEncoderFile = "AudioEncoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static NameSet requiredModels();
};

// The two encoder builds carry both a version and a precision in their names, so the int8 and fp32
// encoders can sit side by side in one folder.
struct CTCZhCn {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoderInt8 = "Encoder-v2-int8";
    static constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
    static constexpr std::string_view decoder = "Decoder";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderInt8File = "Encoder-v2-int8.mlmodelc";
    static constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static NameSet requiredModels();
};

struct TDTJa {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    // The member is called decoder but its value is "Decoderv2"; the joint below is named the same
    // way with "Jointerv2".
    static constexpr std::string_view decoder = "Decoderv2";
    static constexpr std::string_view joint = "Jointerv2";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
    static constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static NameSet requiredModels();
};

// The version and window length are part of the name, so another build of the model changes both
// constants together.
struct VAD {
    static constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
    static constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    static NameSet requiredModels();
};

// These names are all lower case, unlike most families here; keep the case as given.
struct ParakeetEOU {
    static constexpr std::string_view encoder = "streaming_encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint_decision";
    static constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint_decision.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static NameSet requiredModels();
};

struct NemotronStreaming {
    static constexpr std::string_view preprocessor = "preprocessor";
    static constexpr std::string_view encoder = "encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint";
    static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "encoder.mlmodelc";
    // Unlike the other files of this family, this one is a path with an "encoder/" subfolder,
    // relative to the repository's local folder.
    static constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint.mlmodelc";
    static constexpr std::string_view tokenizerFile = "tokenizer.json";
    static constexpr std::string_view metadataFile = "metadata.json";
    static NameSet requiredModels();
};

// The declared array size of allVariants must stay equal to the number of cases here: adding a
// variant means growing the array to 7 and giving the new case a bundle name and a preset.
struct Sortformer {
    enum class Variant {
        fastV2,
        fastV2_1,
        balancedV2,
        balancedV2_1,
        highContextV2,
        highContextV2_1
    };
    static const std::array<Variant, 6>& allVariants();
    static constexpr Variant defaultVariant = Variant::fastV2_1;
    // bundle returns a view, while fileName returns a new string because the file name is built
    // from the variant rather than stored.
    static std::string_view bundle(Variant variant);  // the base name, e.g. "Sortformer_v2.1"
    static std::string fileName(Variant variant);
    static std::string defaultFileName() { return fileName(defaultVariant); }
    // Unlike defaultFileName, this set covers every variant, so a check against it requires all
    // six files, not just the default one.
    static NameSet requiredModels();  // every variant's file
    // The streaming diarizer's preset whose model variant is this variant.
    static const SortformerConfig& config(Variant variant);
    // Whether a configuration fits the variant's model: the same chunk length in mel frames
    // (core and both contexts), queue length and speaker-cache length as the preset.
    static bool matches(Variant variant, const SortformerConfig& config);
};

struct LSEEND {
    enum class Variant { ami, callhome, dihard2, dihard3 };
    // Numbering starts at 1, so a raw value is the step in units of 100 ms: toRawValue(step300ms)
    // gives 3 and step500ms gives 5.
    enum class StepSize { step100ms = 1, step200ms, step300ms, step400ms, step500ms };
    static const std::array<Variant, 4>& allVariants();
    static const std::array<StepSize, 5>& allStepSizes();
    static constexpr Variant defaultVariant = Variant::dihard3;
    static constexpr StepSize defaultStepSize = StepSize::step100ms;

    static std::string_view tag(Variant variant);     // "ami", "ch", "dih2", "dih3"
    static std::string description(Variant variant);  // "ls_eend_" + tag
    static Repo repo(Variant variant);
    // Returns an optional because an int can hold values that have no step size.
    static std::optional<StepSize> stepSizeFromRawValue(int raw);
    static int toRawValue(StepSize step) { return static_cast<int>(step); }
    static std::string description(StepSize step);  // "100ms" ... "500ms"

    // "100ms/ls_eend_ami_100ms.mlmodelc" for ami at 100 ms.
    static std::string fileName(Variant variant, StepSize stepSize);
    // "ls_eend_ami_100ms" for ami at 100 ms.
    static std::string modelName(Variant variant, StepSize stepSize);
    // Returns a list, not a NameSet like most families, and takes the step size, so it describes
    // one variant at one step.
    static std::vector<std::string> requiredModels(Variant variant, StepSize stepSize);
    static std::vector<std::string> defaultModels();
    // With four variants and five step sizes this covers 20 combinations.
    static NameSet allModels();  // every variant at every step size
};

struct Qwen3ASR {
    static constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
    static constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
    static constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
    static constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
    static constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
    static constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
    static constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
    // A raw .bin table, not a compiled model; its name differs from embeddingFile by a single "s",
    // so take care when choosing between the two.
    static constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
    static NameSet requiredModels();           // the repository set
    static NameSet requiredModelsEmbedding();  // with the embedding model instead of the table
};

struct PocketTTS {
    static constexpr std::string_view condStep = "cond_step";
    static constexpr std::string_view flowLMStep = "flowlm_step";
    static constexpr std::string_view flowLMStepV2 = "flowlm_stepv2";
    static constexpr std::string_view flowDecoder = "flow_decoder";
    static constexpr std::string_view mimiDecoder = "mimi_decoder";
    static constexpr std::string_view mimiEncoderV2 = "mimi_encoderv2";
    static constexpr std::string_view condStepFile = "cond_step.mlmodelc";
    static constexpr std::string_view flowLMStepFile = "flowlm_step.mlmodelc";
    static constexpr std::string_view flowLMStepV2File = "flowlm_stepv2.mlmodelc";
    static constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
    static constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
    static constexpr std::string_view mimiEncoderV2File = "mimi_encoderv2.mlmodelc";
    static constexpr std::string_view constantsFolder = "constants_bin";
    // Chooses between the flow LM step file and its v2 file according to useV2.
    static std::string_view flowLMFile(bool useV2);
    // The default of false means a call with no argument asks for the non-v2 set.
    static NameSet requiredModels(bool useV2 = false);
};

// Four nanocodec decoder versions are listed beside each other; constantsFolder and
// tokenizerFolder name folders, not files.
struct Magpie {
    static constexpr std::string_view textEncoder = "text_encoder";
    static constexpr std::string_view decoderPrefill = "decoder_prefill";
    static constexpr std::string_view decoderStep = "decoder_step";
    static constexpr std::string_view nanocodecDecoder = "nanocodec_decoder";
    static constexpr std::string_view nanocodecDecoderV2 = "nanocodec_decoder_v2";
    static constexpr std::string_view nanocodecDecoderV3 = "nanocodec_decoder_v3";
    static constexpr std::string_view nanocodecDecoderV4 = "nanocodec_decoder_v4";
    static constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
    static constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
    static constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
    static constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
    static constexpr std::string_view nanocodecDecoderV2File = "nanocodec_decoder_v2.mlmodelc";
    static constexpr std::string_view nanocodecDecoderV3File = "nanocodec_decoder_v3.mlmodelc";
    static constexpr std::string_view nanocodecDecoderV4File = "nanocodec_decoder_v4.mlmodelc";
    static constexpr std::string_view constantsFolder = "constants";
    static constexpr std::string_view tokenizerFolder = "tokenizer";
    static NameSet requiredModels();
};

// Only bare names are declared for this family, with no ".mlmodelc" file constants beside them.
struct StyleTTS2 {
    static constexpr std::string_view textEncoder = "text_encoder_fp16";
    static constexpr std::string_view bert = "bert_fp16";
    static constexpr std::string_view refEncoder = "ref_encoder_fp16";
    static constexpr std::string_view diffusionSampler = "fused_diffusion_sampler_fp16";
    static constexpr std::string_view durationPredictor = "duration_predictor_fp16";
    static constexpr std::string_view f0nHarSource = "fused_f0n_har_source";
    static constexpr std::string_view decoderPre = "decoder_pre_fp16";
    static constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
    static NameSet requiredModels();            // the base set
    static NameSet allModels();                 // base plus every bucket
    // Per the comment, only the three bucket sizes give a non-empty set, so an empty result here
    // means an unsupported bucket, not a repository with nothing required.
    static NameSet requiredModels(int bucket);  // 64, 128 or 256; else empty
};

struct Supertonic3 {
    static constexpr std::string_view textEncoder = "TextEncoder";
    static constexpr std::string_view durationPredictor = "DurationPredictor";
    static constexpr std::string_view vectorEstimator = "VectorEstimator";
    static constexpr std::string_view vocoder = "Vocoder";
    static constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
    static constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
    static constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
    static constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
    static constexpr std::string_view configFile = "tts.json";
    static constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
    // Unlike requiredModels, models covers only the four compiled models, leaving out side files
    // such as configFile and unicodeIndexerFile.
    static NameSet models();          // the four models
    static NameSet requiredModels();  // the repository set
};

struct MultilingualG2P {
    static constexpr std::string_view encoder = "MultilingualG2PEncoder";
    static constexpr std::string_view decoder = "MultilingualG2PDecoder";
    static constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
    static NameSet requiredModels();
};

struct CohereTranscribe {
    static constexpr std::string_view encoder = "cohere_encoder";
    static constexpr std::string_view decoder = "cohere_decoder_cache_external";
    static constexpr std::string_view decoderV2 = "cohere_decoder_cache_external_v2";
    static constexpr std::string_view encoderFile = "cohere_encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "cohere_decoder_cache_external.mlmodelc";
    static constexpr std::string_view decoderV2File = "cohere_decoder_cache_external_v2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static NameSet requiredModels();  // the repository set (v2 decoder)
    // The counterpart of requiredModels that uses the first decoder (decoderFile) instead of the
    // v2 one.
    static NameSet requiredModelsFirstDecoder();
};

struct G2P {
    static constexpr std::string_view encoder = "G2PEncoder";
    static constexpr std::string_view decoder = "G2PDecoder";
    // Unlike the other families, the vocabulary here has a bare name as well as a file name.
    static constexpr std::string_view vocabulary = "g2p_vocab";
    static constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "g2p_vocab.json";
    static NameSet requiredModels();
};

// No bare names are declared here; the file names carry their own prefix, and mandarinVoiceFile
// and g2pwFile are paths with a subfolder in front.
struct DedaduRav {
    static constexpr std::string_view albertFile = "KokoroAlbert.mlmodelc";
    static constexpr std::string_view postAlbertFile = "KokoroPostAlbert.mlmodelc";
    static constexpr std::string_view alignmentFile = "KokoroAlignment.mlmodelc";
    static constexpr std::string_view prosodyFile = "KokoroProsody.mlmodelc";
    static constexpr std::string_view noiseFile = "KokoroNoise.mlmodelc";
    static constexpr std::string_view vocoderFile = "KokoroVocoder.mlmodelc";
    static constexpr std::string_view tailFile = "KokoroTail.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static constexpr std::string_view englishVoiceFile = "af_heart.bin";
    static constexpr std::string_view mandarinVoiceFile = "voices/zf_001.bin";
    static constexpr std::string_view g2pwFile = "g2pw/g2pw.mlmodelc";
    static NameSet models();
    // The English and Mandarin sets are separate functions, so a caller picks the language's set
    // instead of passing a flag.
    static NameSet requiredModelsEnglish();
    static NameSet requiredModelsMandarin();
};

}  // namespace sonaveil::ModelNames
