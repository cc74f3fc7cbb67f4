// The repository catalogue, file names, hub addresses, proxies and model folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "HubTestSupport.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
  public:
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = ::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RepoTest, CatalogueRowsAndRawValues) {
    struct Row {
        Repo repo;
        const char* raw;
        const char* remote;
        std::optional<std::string_view> sub;
        const char* folder;
    };
    const Row rows[] = {
        {Repo::vad, "Veltrion/silero-vad-coreml", "Veltrion/silero-vad-coreml", {}, "silero-vad"},
        {Repo::parakeetCtc110m,
         "Veltrion/parakeet-ctc-110m-coreml",
         "Veltrion/parakeet-ctc-110m-coreml",
         {},
         "parakeet-ctc-110m-coreml"},
        {Repo::parakeetEou320, "Veltrion/parakeet-realtime-eou-120m-coreml/320ms",
         "Veltrion/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
        {Repo::nemotronStreaming80, "Veltrion/nemotron-speech-streaming-en-0.6b-coreml/80ms",
         "Veltrion/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_80ms",
         "nemotron-streaming/80ms"},
        {Repo::dedaduRavZh, "Veltrion/kokoro-82m-coreml/ANE-zh", "Veltrion/kokoro-82m-coreml",
         "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
        {Repo::lseendCallHome, "Veltrion/ls-eend-coreml/optimized/ch", "Veltrion/ls-eend-coreml",
         "optimized/ch", "ls-eend/ch"},
        {Repo::qwen3Asr, "Veltrion/qwen3-asr-0.6b-coreml/f32", "Veltrion/qwen3-asr-0.6b-coreml",
         "f32", "qwen3-asr-0.6b/f32"},
        {Repo::styletts2, "Veltrion/StyleTTS-2-coreml/iteration_3/compiled",
         "Veltrion/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
        {Repo::supertonic3,
         "Veltrion/supertonic-3-coreml",
         "Veltrion/supertonic-3-coreml",
         {},
         "supertonic-3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(toRawValue(row.repo), row.raw);
        EXPECT_EQ(remotePath(row.repo), row.remote);
        EXPECT_EQ(subPath(row.repo), row.sub);
        EXPECT_EQ(folderName(row.repo), row.folder);
    }
    ASSERT_EQ(allRepos().size(), 32u);
    for (std::size_t i = 0; i < allRepos().size(); ++i) {
        const Repo repo = allRepos()[i];
        EXPECT_EQ(static_cast<std::size_t>(repo), i);
        EXPECT_EQ(repoFromRawValue(toRawValue(repo)), repo);
        EXPECT_EQ(toRawValue(repo), "Veltrion/" + std::string(name(repo)));
    }
    EXPECT_EQ(repoFromRawValue("VELTRION/PARAKEET-TDT-0.6B-V3-COREML"), std::nullopt);
    EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("INT4"), std::nullopt);
}

TEST(ModelNamesTest, RequiredSetsByRepositoryAndVariant) {
    using ModelNames::getRequiredModelNames;
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        std::size_t size;
        std::vector<std::string> contains;
        std::vector<std::string> lacks;
    };
    const Case cases[] = {
        {Repo::parakeetV3,
         "int4",
         4,
         {"EncoderInt4.mlmodelc", "JointDecisionv3.mlmodelc"},
         {"Encoder.mlmodelc"}},
        {Repo::parakeetV3, "INT4", 4, {"Encoder.mlmodelc"}, {"EncoderInt4.mlmodelc"}},
        {Repo::parakeetV3, std::nullopt, 4, {"Encoder.mlmodelc"}, {}},
        {Repo::parakeetV2, std::nullopt, 4, {"JointDecision.mlmodelc"}, {}},
        {Repo::parakeetTdtCtc110m,
         std::nullopt,
         3,
         {"Preprocessor.mlmodelc"},
         {"Encoder.mlmodelc"}},
        {Repo::diarizer, "offline", 5, {"plda-parameters.json"}, {}},
        {Repo::diarizer, "Offline", 2, {"wespeaker_v2.mlmodelc"}, {}},
        {Repo::sortformer, "Sortformer_v2.mlmodelc", 1, {"Sortformer_v2.mlmodelc"}, {}},
        {Repo::sortformer, std::nullopt, 6, {"SortformerNvidiaHigh_v2.1.mlmodelc"}, {}},
        {Repo::lseendAmi, std::nullopt, 20, {"500ms/ls_eend_dih3_500ms.mlmodelc"}, {}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", 1, {"100ms/ls_eend_ami_100ms.mlmodelc"}, {}},
        {Repo::styletts2, "t512", 8, {"bert_fp16.mlmodelc"}, {}},
        {Repo::styletts2, "all", 14, {"bert_fp16_t256.mlmodelc"}, {}},
        {Repo::styletts2, "t64", 2, {"fused_diffusion_sampler_fp16_t64.mlmodelc"}, {}},
        {Repo::nemotronStreaming160,
         std::nullopt,
         6,
         {"encoder/encoder_int8.mlmodelc"},
         {"encoder.mlmodelc"}},
        {Repo::dedaduRavZh, std::nullopt, 10, {"voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}, {}},
        {Repo::kokoro, std::nullopt, 3, {"g2p_vocab.json"}, {}},
        {Repo::supertonic3, std::nullopt, 6, {"unicode_indexer.json"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toRawValue(c.repo) + " " + c.variant.value_or("(none)"));
        const auto set = getRequiredModelNames(c.repo, c.variant);
        EXPECT_EQ(set.size(), c.size);
        for (const auto& n : c.contains) EXPECT_THAT(set, Contains(n));
        for (const auto& n : c.lacks) EXPECT_THAT(set, Not(Contains(n)));
    }
    EXPECT_TRUE(ModelNames::StyleTTS2::requiredModels(100).empty());
    EXPECT_EQ(ModelNames::PocketTTS::requiredModels(true).count("flowlm_stepv2.mlmodelc"), 1u);
}

TEST(ModelNamesTest, DiarizerNamesAndStepSizes) {
    using L = ModelNames::LSEEND;
    EXPECT_EQ(L::fileName(L::Variant::ami, L::StepSize::step100ms),
              "100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(L::modelName(L::Variant::callhome, L::StepSize::step300ms), "ls_eend_ch_300ms");
    EXPECT_THAT(L::defaultModels(), ElementsAre("100ms/ls_eend_dih3_100ms.mlmodelc"));
    EXPECT_EQ(L::stepSizeFromRawValue(0), std::nullopt);
    EXPECT_EQ(L::stepSizeFromRawValue(6), std::nullopt);
    EXPECT_EQ(L::stepSizeFromRawValue(4), L::StepSize::step400ms);
    EXPECT_EQ(L::repo(L::Variant::dihard2), Repo::lseendDihard2);
    EXPECT_EQ(ModelNames::Sortformer::defaultFileName(), "Sortformer_v2.1.mlmodelc");
}

TEST(ModelRegistryTest, BaseAddressPrecedenceAndAddresses) {
    ScopedEnvironment env;
    ModelRegistry::clearBaseURLOverrideForTesting();
    env.set("REGISTRY_URL", std::nullopt);
    env.set("MODEL_REGISTRY_URL", std::nullopt);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    env.set("MODEL_REGISTRY_URL", "https://model.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://model.example");
    env.set("REGISTRY_URL", "");  // empty counts as unset
    EXPECT_EQ(ModelRegistry::baseURL(), "https://model.example");
    env.set("REGISTRY_URL", "https://registry.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://registry.example");
    ModelRegistry::setBaseURL("https://override.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://override.example");

    EXPECT_EQ(
        ModelRegistry::resolveURL("Veltrion/silero-vad-coreml", "parakeet_vocab.json"),
        "https://override.example/Veltrion/silero-vad-coreml/resolve/main/parakeet_vocab.json");
    EXPECT_EQ(ModelRegistry::apiModelsURL("Veltrion/x", "tree/main/a"),
              "https://override.example/api/models/Veltrion/x/tree/main/a");
    EXPECT_EQ(ModelRegistry::datasetResolveBase("o/d"),
              "https://override.example/datasets/o/d/resolve/main");
    try {
        ModelRegistry::resolveURL("Veltrion/x", "bad path");
        FAIL() << "expected invalidURL";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_STREQ(
            e.what(),
            "Invalid URL construction: https://override.example/Veltrion/x/resolve/main/bad path");
    }
    ModelRegistry::clearBaseURLOverrideForTesting();
}

TEST(ModelRegistryTest, ProxiesFromTheLowerCaseVariablesOnly) {
    ScopedEnvironment env;
    auto& log = *hubtest::RecordingLog::shared();
    struct Case {
        std::optional<std::string> https, http, upper;
        std::optional<ModelRegistry::ProxyDictionary> expected;
        std::vector<std::string> logged;
    };
    using P = ModelRegistry::ProxyEndpoint;
    const Case cases[] = {
        {std::nullopt, std::nullopt, "http://upper.example:3128", std::nullopt, {}},
        {"http://proxy.example:8080",
         std::nullopt,
         std::nullopt,
         ModelRegistry::ProxyDictionary{P{true, "proxy.example", 8080}, std::nullopt},
         {"Configured HTTPS proxy: proxy.example:8080"}},
        {"http://user:secret@proxy.example",
         "http://web.example:3128",
         std::nullopt,
         ModelRegistry::ProxyDictionary{std::nullopt, P{true, "web.example", 3128}},
         {"Invalid HTTPS proxy URL: http://proxy.example",
          "Configured HTTP proxy: web.example:3128"}},
    };
    for (const Case& c : cases) {
        log.clear();
        env.set("https_proxy", c.https);
        env.set("http_proxy", c.http);
        env.set("HTTPS_PROXY", c.upper);
        EXPECT_EQ(ModelRegistry::proxyDictionaryFromEnvironment(), c.expected);
        EXPECT_EQ(log.messages("ModelRegistry"), c.logged);
    }
}

TEST(ModelFoldersTest, DefaultFolderAndClearingBothCacheRoots) {
    testsupport::TempDir home;
    ScopedEnvironment env;
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    const auto root = home.path() / "data" / "Sonaveil" / "Models";
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), root);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3),
              root / "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::lseendCallHome),
              root / "ls-eend" / "ch");

    auto& log = *hubtest::RecordingLog::shared();
    log.clear();
    DownloadUtils::clearAllModelCaches();  // neither root present
    hubtest::writeFile(root / "vad" / "a.bin", "x");
    hubtest::writeFile(home.path() / ".cache" / "sonaveil" / "Models" / "kokoro" / "b", "y");
    hubtest::writeFile(home.path() / ".cache" / "sonaveil" / "other.txt", "z");
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache" / "sonaveil" / "Models"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".cache" / "sonaveil" / "other.txt"));
    EXPECT_THAT(log.messages("DownloadUtils"),
                ElementsAre("All model caches cleared", "All model caches cleared"));
}

}  // namespace
}  // namespace sonaveil
