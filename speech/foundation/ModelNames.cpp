/*
 * Lists, for each model repository, the compiled model and support file names that must be
 * present, and builds the versioned file names of the Sortformer and LSEEND variants.
 * getRequiredModelNames maps a Repo plus an optional variant string to one family's set. Most
 * family functions build their set once in a function-local static and return a copy. Families
 * whose names depend on an argument, such as encoder precision, StyleTTS2 bucket or PocketTTS
 * version, build a fresh set on each call.
 */
#include "sonaveil/foundation/ModelNames.hpp"

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

namespace sonaveil::ModelNames {

namespace {

NameSet setOf(std::initializer_list<std::string_view> names) {
    NameSet set;
    for (std::string_view n : names) set.emplace(n);
    return set;
}

// Takes a by value so the caller's set is left unchanged, adds every name of b and returns the
// result.
NameSet united(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace

// Variant strings choose among sets only for some repos; any other string, or none, gives the
// repo's default set. The final return is reached only for a value outside the listed cases.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
        case Repo::vad:
            return VAD::requiredModels();
        case Repo::parakeetV3:
            // Only the exact text int4 selects the int4 encoder; int8, any other text, or no
            // variant at all select int8.
            return ASR::requiredModels(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                         : ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2:
            return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b:
            return CTC::requiredModels();
        case Repo::parakeetCtcZhCn:
            return CTCZhCn::requiredModels();
        case Repo::parakeetJa:
            return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280:
            return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560:
        case Repo::nemotronStreaming160:
        case Repo::nemotronStreaming80:
            return NemotronStreaming::requiredModels();
        case Repo::diarizer:
            // Only the exact text offline picks the five-file OfflineDiarizer set; anything else
            // gets Diarizer's segmentation and embedding pair.
            return variant == "offline" ? OfflineDiarizer::requiredModels()
                                        : Diarizer::requiredModels();
        case Repo::kokoro:
            return G2P::requiredModels();
        case Repo::dedaduRav:
            return DedaduRav::requiredModelsEnglish();
        case Repo::dedaduRavZh:
            return DedaduRav::requiredModelsMandarin();
        case Repo::sortformer:
            // A Sortformer variant is used as the file name itself, with no .mlmodelc added;
            // without a variant, all six variant bundles are required.
            if (variant) return {*variant};
            return Sortformer::requiredModels();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Here .mlmodelc is appended to the variant, so the variant takes the path form that
            // fileName builds minus that suffix; without a variant, every variant and step
            // combination is required.
            if (variant) return {*variant + ".mlmodelc"};
            return LSEEND::allModels();
        case Repo::pocketTts:
            return PocketTTS::requiredModels();
        case Repo::qwen3Asr:
        case Repo::qwen3AsrInt8:
            return Qwen3ASR::requiredModels();
        case Repo::multilingualG2p:
            return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m:
            return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            return CohereTranscribe::requiredModels();
        case Repo::magpieTts:
            return Magpie::requiredModels();
        case Repo::styletts2:
            // The text all requests the base set plus every bucket's files; t64, t128 and t256
            // request only that bucket's two files, without the base set; any other text falls
            // back to the base set.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::requiredModels(64);
            if (variant == "t128") return StyleTTS2::requiredModels(128);
            if (variant == "t256") return StyleTTS2::requiredModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3:
            return Supertonic3::requiredModels();
    }
    return {};
}

NameSet Diarizer::requiredModels() {
    // Function-local static: built once on the first call from any thread, then copied out on each
    // call.
    static const NameSet set = setOf({segmentationFile, embeddingFile});
    return set;
}

NameSet OfflineDiarizer::requiredModels() {
    static const NameSet set =
        setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParametersFile});
    return set;
}

NameSet ASR::requiredModels() {
    static const NameSet set =
        setOf({preprocessorFile, encoderInt8File, decoderFile, jointDecisionFile});
    return set;
}

// The fused set has no encoder file at all: only the preprocessor, decoder and joint decision
// files.
NameSet ASR::requiredModelsFused() {
    static const NameSet set = setOf({preprocessorFile, decoderFile, jointDecisionFile});
    return set;
}

// Built per call because the encoder file depends on precision; it pairs with jointDecisionV3File,
// while the no-argument overload pairs encoderInt8File with jointDecisionFile.
NameSet ASR::requiredModels(ParakeetEncoderPrecision encoderPrecision) {
    return setOf(
        {preprocessorFile, encoderFile(encoderPrecision), decoderFile, jointDecisionV3File});
}

// Any precision other than int4 maps to the int8 file.
std::string_view ASR::encoderFile(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? encoderInt4File : encoderInt8File;
}

NameSet CTC::requiredModels() {
    static const NameSet set = setOf({melSpectrogramFile, audioEncoderFile});
    return set;
}

NameSet CTCZhCn::requiredModels() {
    static const NameSet set =
        setOf({preprocessorFile, encoderInt8File, encoderFp32File, decoderFile});
    return set;
}

NameSet TDTJa::requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

NameSet VAD::requiredModels() {
    static const NameSet set = setOf({sileroVadFile});
    return set;
}

NameSet ParakeetEOU::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, jointFile, vocabularyFile});
    return set;
}

NameSet NemotronStreaming::requiredModels() {
    static const NameSet set = setOf(
        {preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizerFile, metadataFile});
    return set;
}

// The fixed order of the six variants; requiredModels walks it to build its set.
const std::array<Sortformer::Variant, 6>& Sortformer::allVariants() {
    static const std::array<Variant, 6> all = {Variant::fastV2,        Variant::fastV2_1,
                                               Variant::balancedV2,    Variant::balancedV2_1,
                                               Variant::highContextV2, Variant::highContextV2_1};
    return all;
}

// Each variant maps to its bundle base name; a value outside the six falls back to the fastV2_1
// bundle.
std::string_view Sortformer::bundle(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return "Sortformer_v2";
        case Variant::fastV2_1:
            return "Sortformer_v2.1";
        case Variant::balancedV2:
            return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1:
            return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2:
            return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1:
            return "SortformerNvidiaHigh_v2.1";
    }
    return "Sortformer_v2.1";
}

// The bundle name plus .mlmodelc: for example, fastV2_1 gives Sortformer_v2.1.mlmodelc.
std::string Sortformer::fileName(Variant variant) {
    return std::string(bundle(variant)) + ".mlmodelc";
}

NameSet Sortformer::requiredModels() {
    static const NameSet set = [] {
        NameSet s;
        for (Variant v : allVariants()) s.insert(fileName(v));
        return s;
    }();
    return set;
}

const SortformerConfig& Sortformer::config(Variant variant) {
    return SortformerConfig::preset(variant);
}

// Compares only chunkMelFrames, fifoLen and spkcacheLen against the variant's preset; other config
// fields do not affect the match.
bool Sortformer::matches(Variant variant, const SortformerConfig& config) {
    const SortformerConfig& preset = SortformerConfig::preset(variant);
    return preset.chunkMelFrames() == config.chunkMelFrames() &&
           preset.fifoLen() == config.fifoLen() && preset.spkcacheLen() == config.spkcacheLen();
}

const std::array<LSEEND::Variant, 4>& LSEEND::allVariants() {
    static const std::array<Variant, 4> all = {Variant::ami, Variant::callhome, Variant::dihard2,
                                               Variant::dihard3};
    return all;
}

const std::array<LSEEND::StepSize, 5>& LSEEND::allStepSizes() {
    static const std::array<StepSize, 5> all = {StepSize::step100ms, StepSize::step200ms,
                                                StepSize::step300ms, StepSize::step400ms,
                                                StepSize::step500ms};
    return all;
}

// The short tag used in model file names, where callhome becomes ch; a value outside the four
// falls back to dih3.
std::string_view LSEEND::tag(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return "ami";
        case Variant::callhome:
            return "ch";
        case Variant::dihard2:
            return "dih2";
        case Variant::dihard3:
            return "dih3";
    }
    return "dih3";
}

std::string LSEEND::description(Variant variant) { return "ls_eend_" + std::string(tag(variant)); }

// A value outside the four maps to lseendDihard3, matching tag's fallback.
Repo LSEEND::repo(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return Repo::lseendAmi;
        case Variant::callhome:
            return Repo::lseendCallHome;
        case Variant::dihard2:
            return Repo::lseendDihard2;
        case Variant::dihard3:
            return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

// Accepts 1 through 5 only; 0, 6 or any negative raw value gives nullopt.
std::optional<LSEEND::StepSize> LSEEND::stepSizeFromRawValue(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}

// The raw step value times 100, followed by ms: a raw value of 2 reads 200ms.
std::string LSEEND::description(StepSize step) {
    return std::to_string(toRawValue(step) * 100) + "ms";
}

// A folder per step, then the model name: for ami at raw step 2 this is
// 200ms/ls_eend_ami_200ms.mlmodelc.
std::string LSEEND::fileName(Variant variant, StepSize stepSize) {
    return description(stepSize) + "/" + modelName(variant, stepSize) + ".mlmodelc";
}

std::string LSEEND::modelName(Variant variant, StepSize stepSize) {
    return description(variant) + "_" + description(stepSize);
}

std::vector<std::string> LSEEND::requiredModels(Variant variant, StepSize stepSize) {
    return {fileName(variant, stepSize)};
}

std::vector<std::string> LSEEND::defaultModels() {
    return requiredModels(defaultVariant, defaultStepSize);
}

// All four variants crossed with all five step sizes: 20 distinct file names, built once.
NameSet LSEEND::allModels() {
    static const NameSet set = [] {
        NameSet s;
        for (Variant v : allVariants()) {
            for (StepSize step : allStepSizes()) s.insert(fileName(v, step));
        }
        return s;
    }();
    return set;
}

NameSet Qwen3ASR::requiredModels() {
    static const NameSet set = setOf({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}

// Same as requiredModels, except that it lists embeddingFile instead of embeddingsFile.
NameSet Qwen3ASR::requiredModelsEmbedding() {
    static const NameSet set = setOf({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}

std::string_view PocketTTS::flowLMFile(bool useV2) {
    return useV2 ? flowLMStepV2File : flowLMStepFile;
}

// Built per call because useV2 swaps the flow LM step file; the other four names stay fixed.
NameSet PocketTTS::requiredModels(bool useV2) {
    return setOf(
        {condStepFile, flowLMFile(useV2), flowDecoderFile, mimiDecoderFile, constantsFolder});
}

NameSet Magpie::requiredModels() {
    static const NameSet set =
        setOf({textEncoderFile, decoderStepFile, nanocodecDecoderV3File, constantsFolder});
    return set;
}

// A base set of eight names spelled out inline; its bert and diffusion sampler entries carry no
// bucket suffix.
NameSet StyleTTS2::requiredModels() {
    static const NameSet set = setOf({
        "text_encoder_fp16.mlmodelc",
        "bert_fp16.mlmodelc",
        "ref_encoder_fp16.mlmodelc",
        "fused_diffusion_sampler_fp16.mlmodelc",
        "duration_predictor_fp16.mlmodelc",
        "fused_f0n_har_source.mlmodelc",
        "decoder_pre_fp16.mlmodelc",
        "decoder_upsample_fp16.mlmodelc",
    });
    return set;
}

// The base set united with each bucket's two files: 8 plus 3 times 2 gives 14 names.
NameSet StyleTTS2::allModels() {
    static const NameSet set =
        united(united(united(requiredModels(), requiredModels(64)), requiredModels(128)),
               requiredModels(256));
    return set;
}

// Only 64, 128 and 256 are valid buckets, and any other value yields an empty set. For 128 the
// names are bert_fp16_t128.mlmodelc and fused_diffusion_sampler_fp16_t128.mlmodelc.
NameSet StyleTTS2::requiredModels(int bucket) {
    if (bucket != 64 && bucket != 128 && bucket != 256) return {};
    const std::string suffix = "_t" + std::to_string(bucket) + ".mlmodelc";
    return {"bert_fp16" + suffix, "fused_diffusion_sampler_fp16" + suffix};
}

NameSet Supertonic3::models() {
    static const NameSet set =
        setOf({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return set;
}

NameSet Supertonic3::requiredModels() {
    static const NameSet set = united(models(), setOf({configFile, unicodeIndexerFile}));
    return set;
}

NameSet MultilingualG2P::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile});
    return set;
}

NameSet CohereTranscribe::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderV2File, vocabularyFile});
    return set;
}

// Differs from requiredModels only in using decoderFile instead of decoderV2File.
NameSet CohereTranscribe::requiredModelsFirstDecoder() {
    static const NameSet set = setOf({encoderFile, decoderFile, vocabularyFile});
    return set;
}

NameSet G2P::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, vocabularyFile});
    return set;
}

NameSet DedaduRav::models() {
    static const NameSet set = setOf(
        {albertFile, postAlbertFile, alignmentFile, prosodyFile, noiseFile, vocoderFile, tailFile});
    return set;
}

// The seven shared models plus the vocabulary file and the English voice; the Mandarin set below
// adds its own voice and g2pwFile instead.
NameSet DedaduRav::requiredModelsEnglish() {
    static const NameSet set = united(models(), setOf({vocabularyFile, englishVoiceFile}));
    return set;
}

NameSet DedaduRav::requiredModelsMandarin() {
    static const NameSet set =
        united(models(), setOf({vocabularyFile, mandarinVoiceFile, g2pwFile}));
    return set;
}

}  // namespace sonaveil::ModelNames
