/*
 * Checks the streaming model variant table: raw strings parse back exactly,
 * allStreamingModelVariants comes in a fixed order with each variant's repository, display names
 * and per-family chunk sizes hold, and makeEngine returns an unloaded engine of the matching
 * manager type.
 */
#include "sonaveil/streaming/StreamingModelVariant.hpp"

#include <gtest/gtest.h>

#include "sonaveil/streaming/StreamingEouAsrManager.hpp"
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"

namespace sonaveil {
namespace {

TEST(StreamingModelVariantTest, RawValuesNamesAndRepositories) {
    EXPECT_EQ(streamingModelVariantFromRawValue("parakeet-eou-320ms"),
              StreamingModelVariant::parakeetEou320ms);
    // A raw value must match in full, so the truncated "parakeet-eou-320" gives no variant instead
    // of a nearest one.
    EXPECT_EQ(streamingModelVariantFromRawValue("parakeet-eou-320"), std::nullopt);
    std::vector<std::string> raws;
    std::vector<Repo> repos;
    // Every variant is checked to parse back from its own raw value, and its raw value and repo
    // are collected in enumeration order for the list comparisons below.
    for (const auto v : allStreamingModelVariants()) {
        raws.emplace_back(toRawValue(v));
        repos.push_back(repo(v));
        EXPECT_EQ(streamingModelVariantFromRawValue(toRawValue(v)), v);
    }
    // The expected order runs through the parakeet EOU variants by rising chunk length, then the
    // nemotron ones.
    EXPECT_EQ(raws, (std::vector<std::string>{"parakeet-eou-160ms", "parakeet-eou-320ms",
                                              "parakeet-eou-1280ms", "nemotron-560ms",
                                              "nemotron-1120ms"}));
    EXPECT_EQ(repos,
              (std::vector<Repo>{Repo::parakeetEou160, Repo::parakeetEou320, Repo::parakeetEou1280,
                                 Repo::nemotronStreaming560, Repo::nemotronStreaming1120}));
    EXPECT_EQ(displayName(StreamingModelVariant::parakeetEou320ms), "Parakeet EOU 120M (320ms)");
    EXPECT_EQ(displayName(StreamingModelVariant::nemotron1120ms), "Nemotron 0.6B (1120ms)");
    // Each chunk-size accessor answers only for its own family, so asking across families yields
    // nullopt.
    EXPECT_EQ(eouChunkSize(StreamingModelVariant::nemotron560ms), std::nullopt);
    EXPECT_EQ(nemotronChunkSize(StreamingModelVariant::parakeetEou160ms), std::nullopt);
    EXPECT_TRUE(isNemotron(StreamingModelVariant::nemotron1120ms));
    EXPECT_EQ(streamingEngineFamilyFromRawValue("nemotron"), StreamingEngineFamily::nemotron);
    EXPECT_EQ(streamingEngineFamilyFromRawValue("parakeet-eou"),
              StreamingEngineFamily::parakeetEou);
    // Family names also parse only in full, so the shortened "eou" is refused.
    EXPECT_EQ(streamingEngineFamilyFromRawValue("eou"), std::nullopt);
}

TEST(StreamingModelVariantTest, MakesTheMatchingUnloadedEngine) {
    const auto nemotron = makeEngine(StreamingModelVariant::nemotron560ms);
    // dynamic_cast checks the concrete type; a null result means the wrong manager was built, and
    // ASSERT_NE stops the test before it is dereferenced.
    const auto* n = dynamic_cast<StreamingNemotronAsrManager*>(nemotron.get());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->requestedChunkSize(), NemotronChunkSize::ms560);
    EXPECT_FALSE(n->isLoaded());

    const auto eou = makeEngine(StreamingModelVariant::parakeetEou1280ms);
    const auto* e = dynamic_cast<StreamingEouAsrManager*>(eou.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->chunkSize(), StreamingChunkSize::ms1280);
    // For the 1280 ms EOU variant the debounce equals the chunk length, 1280.
    EXPECT_EQ(e->eouDebounceMs(), 1280);
    EXPECT_FALSE(e->debugFeatures());
    EXPECT_FALSE(e->isLoaded());
}

}  // namespace
}  // namespace sonaveil
