// Transcribes the same audio with the same model through AudioProcessor and through
// whisper.cpp's API called directly with the same parameters, and prints the time ratio
// (goal: the processor within 5 % of whisper.cpp alone). Three cases: 10 s on the tiny test
// model and on one of realistic width (384, four layers), and a 1 s dictation with the language
// "auto" on an English-only model of base size (512, six layers). The direct side chooses the
// language as whisper-cli does: "en" for an English-only model, the setting otherwise, so a
// processor that pays for a language detection the model cannot use shows in the ratio.
//
//   bench_core_processor [rounds] [text]   (default: 12 rounds, each one run of both, alternating;
//                                           only the cases whose name holds `text`)
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/logging.hpp"
#include "system/System.hpp"
#include "test_model/TinyWhisperModel.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records are formatted and dropped, as a running application with logging off would cost.
class NullLog : public quorvale::core::LogCallback {
  public:
    void log(quorvale::core::LogLevel, std::string, std::string) override {}
};

// A tone under light noise, peaking near full scale.
std::vector<float> speechLikeAudio(int seconds) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> hiss(-0.05f, 0.05f);
    std::vector<float> samples(static_cast<std::size_t>(seconds) * WHISPER_SAMPLE_RATE);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float t = static_cast<float>(i) / WHISPER_SAMPLE_RATE;
        samples[i] = 0.9f * std::sin(2.0f * 3.14159265f * 220.0f * t) + hiss(rng);
    }
    return samples;
}

// The parameters AudioProcessor decodes with (no prompt or voice activity set); `language` as
// whisper-cli passes it, `singleSegment` for audio under 5 s.
whisper_full_params directParams(const char* language, bool singleSegment) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.beam_search.beam_size = 5;
    p.beam_search.patience = -1.0f;
    p.n_threads = std::clamp(platform::system::physicalCoreCount(), 1, 4);
    p.language = language;
    p.translate = false;
    p.no_context = true;
    p.single_segment = singleSegment;
    p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
    p.token_timestamps = false;
    p.max_len = 0;
    p.audio_ctx = 0;
    p.suppress_blank = p.suppress_nst = true;
    p.temperature = 0.2f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.3f;
    return p;
}

class Direct {
  public:
    // `language`: the setting, null for none.
    Direct(const fs::path& model, const char* language) {
        whisper_context_params cp = whisper_context_default_params();
        cp.use_gpu = true;
        cp.flash_attn = true;
        ctx_ = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
        state_ = ctx_ ? whisper_init_state(ctx_) : nullptr;
        if (state_ == nullptr) {
            std::fprintf(stderr, "whisper.cpp could not load %s\n", model.c_str());
            std::exit(1);
        }
        // whisper-cli's rule: an English-only model decodes English whatever was asked.
        language_ = whisper_is_multilingual(ctx_) ? language : "en";
    }
    ~Direct() {
        whisper_free_state(state_);
        whisper_free(ctx_);
    }
    std::string transcribe(const std::vector<float>& samples) {
        const bool singleSegment = samples.size() < 5 * WHISPER_SAMPLE_RATE;
        if (whisper_full_with_state(ctx_, state_, directParams(language_, singleSegment),
                                    samples.data(), static_cast<int>(samples.size())) != 0) {
            std::fprintf(stderr, "whisper_full_with_state failed\n");
            std::exit(1);
        }
        std::string text;
        for (int i = 0; i < whisper_full_n_segments_from_state(state_); ++i) {
            text += whisper_full_get_segment_text_from_state(state_, i);
        }
        return text;
    }

  private:
    whisper_context* ctx_ = nullptr;
    whisper_state* state_ = nullptr;
    const char* language_ = nullptr;
};

template <typename F>
double millis(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Result {
    double processorMs = 0, directMs = 0;
    std::string processorText, directText;
};

// Warms both paths once (checking that they decode alike), then alternates them for `rounds`
// rounds and keeps each side's median.
Result compare(const fs::path& model, const char* language, const std::vector<float>& audio,
               int rounds) {
    auto processor = quorvale::core::AudioProcessor::create();
    processor->load_whisper_model(model.string());
    if (language != nullptr) processor->set_language(language);
    Direct direct(model, language);

    Result result;
    result.processorText = processor->transcribe_audio_samples(audio);
    result.directText = direct.transcribe(audio);
    std::vector<double> processorMs;
    std::vector<double> directMs;
    for (int r = 0; r < rounds; ++r) {
        auto viaProcessor = [&] {
            processorMs.push_back(millis([&] { processor->transcribe_audio_samples(audio); }));
        };
        auto viaDirect = [&] { directMs.push_back(millis([&] { direct.transcribe(audio); })); };
        if (r % 2 == 0) {
            viaProcessor();
            viaDirect();
        } else {
            viaDirect();
            viaProcessor();
        }
    }
    result.processorMs = median(processorMs);
    result.directMs = median(directMs);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    quorvale::core::init_logging(std::make_shared<NullLog>(), quorvale::core::LogLevel::Info);

    std::string pattern = (fs::temp_directory_path() / "bench-processor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    struct Variant {
        const char* name;
        std::int32_t state, heads, layers;
        int seconds;
        const char* language;
    };
    // The tiny test model, and one as wide and deep as Whisper's smallest released model, where
    // the decoding itself dominates and the processor's share is what is left; then a short
    // dictation on a base-size English-only model with the default language setting.
    const Variant variants[] = {
        {"tiny model (width 16, 1 layer), 10 s", 16, 2, 1, 10, nullptr},
        {"model of width 384, 4 layers, 10 s", 384, 6, 4, 10, nullptr},
        {"auto with an English-only model (width 512, 6 layers), 1 s", 512, 8, 6, 1, "auto"}};
    std::printf("median of %d rounds, sides alternated after a warm-up\n", rounds);
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Variant& v : variants) {
        if (std::string_view(v.name).find(only) == std::string_view::npos) continue;
        const fs::path model = dir / ("ggml-bench-" + std::to_string(v.state) + ".bin");
        parlowen::testmodel::TinyWhisperOptions options;
        options.output = parlowen::testmodel::ModelOutput::Word;
        options.nState = v.state;
        options.nHead = v.heads;
        options.nAudioLayers = v.layers;
        options.nTextLayers = v.layers;
        parlowen::testmodel::writeTinyWhisperModel(model, options);
        const Result r = compare(model, v.language, speechLikeAudio(v.seconds), rounds);
        fs::remove(model);
        std::printf("%s\n", v.name);
        std::printf("  text: processor \"%s\", whisper.cpp \"%s\"\n", r.processorText.c_str(),
                    r.directText.c_str());
        std::printf("  AudioProcessor: %.2f ms\n  whisper.cpp:    %.2f ms\n", r.processorMs,
                    r.directMs);
        std::printf("  ratio processor/whisper.cpp: %.3f (goal <= 1.05)\n",
                    r.processorMs / r.directMs);
    }
    fs::remove_all(dir);
    return 0;
}
