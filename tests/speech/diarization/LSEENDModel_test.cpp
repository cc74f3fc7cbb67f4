/*
 * Tests LS-EEND metadata, input buffers and model against small in-process fixtures and a fake
 * hub. Metadata must decode from camel or snake keys and encode in a fixed field order. Through
 * validate, it must refuse any configuration that cannot size its buffers, with an
 * initializationFailed error naming a field; a model built from that config must refuse it too.
 * LSEENDInput owns the state tensors and mask that the model reads, and predict writes the next
 * state back into those same tensors while dropping warm-up rows. The hub tests check that a cache
 * miss downloads once and logs once, and that a download leaving no model raises an error.
 */
#include <gtest/gtest.h>

#include "LSEENDFixtures.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/diarization/lseend/LSEENDError.hpp"
#include "sonaveil/diarization/lseend/LSEENDInput.hpp"
#include "sonaveil/diarization/lseend/LSEENDModel.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

using lseendtest::makeModel;
using lseendtest::ModelOptions;
using lseendtest::tinyMetadata;
using platform::ml::Shape;
namespace fs = std::filesystem;

// Runs f and returns the LSEENDError it throws. If nothing is thrown, the test is marked failed
// and a notInitialized error is returned, so callers can still read a kind and a message. Other
// exception types propagate.
template <class F>
LSEENDError lseendErrorOf(F&& f) {
    try {
        f();
    } catch (const LSEENDError& e) {
        return e;
    }
    ADD_FAILURE() << "no LSEENDError";
    return LSEENDError::notInitialized();
}

TEST(LSEENDMetadata, SnakeAndCamelKeysDecodeAlikeAndEncodingKeepsFieldOrder) {
    const LSEENDMetadata m = tinyMetadata();
    const std::string camel = m.encode();
    // The first 43 characters pin the start of the encoding: chunkSize, then frameDurationSeconds,
    // with no whitespace between them.
    EXPECT_EQ(camel.substr(0, 43), R"({"chunkSize":4,"frameDurationSeconds":0.02,)");
    EXPECT_LT(camel.find("maxSpeakers"), camel.find("sampleRate"));
    EXPECT_LT(camel.find("decNLayers"), camel.find("convKernelSize"));
    EXPECT_EQ(LSEENDMetadata::decode(camel), m);
    const std::string snake =
        R"({"chunk_size":4,"frame_duration_seconds":0.02,"max_speakers":4,"sample_rate":16000,
            "max_nspks":4,"hop_length":160,"win_length":400,"n_mels":16,"context_size":2,
            "subsampling":2,"conv_delay":1,"n_units":16,"n_heads":2,"enc_n_layers":1,
            "dec_n_layers":1,"conv_kernel_size":3})";
    EXPECT_EQ(LSEENDMetadata::decode(snake), m);
    // From the tiny config: 16 units over 2 heads give a head dimension of 8, and a 400-sample
    // window gives an FFT size of 512.
    EXPECT_EQ(m.headDim(), 8);
    EXPECT_EQ(m.melFrames(), 11);
    EXPECT_EQ(m.nFFT(), 512);
    LSEENDMetadata w = m;
    // nFFT rounds the window up to a power of two. 1 stays 1, 512 stays 512 and 513 becomes 1024,
    // while a zero or negative window gives 0.
    for (auto [win, fft] : {std::pair{1, 1}, {0, 0}, {-3, 0}, {512, 512}, {513, 1024}}) {
        w.winLength = win;
        EXPECT_EQ(w.nFFT(), fft) << win;
    }
    // A config missing required keys is a DecodingError, as malformed JSON is, not an LSEENDError.
    EXPECT_THROW(LSEENDMetadata::decode(R"({"chunk_size":4})"), DecodingError);
    EXPECT_THROW(LSEENDMetadata::decode("not json"), DecodingError);
}

TEST(LSEENDMetadata, RefusesConfigurationsThatCannotSizeTheBuffers) {
    struct Case {
        const char* name;
        void (*change)(LSEENDMetadata&);
        const char* field;
        const char* says = nullptr;  // a further part of the message, when it matters
    };
    // Each case breaks one field of a valid metadata. field is text the message must contain, and
    // it is the field blamed, which is not always the one changed: heads that do not divide the
    // units blame nUnits.
    const Case cases[] = {
        {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; }, "nHeads"},
        {"negative chunk", [](LSEENDMetadata& m) { m.chunkSize = -4; }, "chunkSize"},
        {"units not a multiple of heads", [](LSEENDMetadata& m) { m.nHeads = 3; }, "nUnits"},
        {"negative delay", [](LSEENDMetadata& m) { m.convDelay = -1; }, "convDelay"},
        {"window shorter than its step",
         [](LSEENDMetadata& m) {
             m.subsampling = 10;
             m.contextSize = 4;
         },
         "contextSize"},
        {"context beyond the window arithmetic",
         [](LSEENDMetadata& m) { m.contextSize = std::int64_t{1} << 62; }, "contextSize",
         "too large"},
        {"hop beyond the FFT", [](LSEENDMetadata& m) { m.hopLength = 1000; }, "hopLength"},
        {"zero frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; },
         "frameDurationSeconds"},
        {"NaN frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = NAN; },
         "frameDurationSeconds"},
        {"overflowing window",
         [](LSEENDMetadata& m) {
             // Each value is large but positive. Together they put the window sizes beyond the
             // int64 range, and the error must name chunkSize.
             m.chunkSize = std::int64_t{1} << 40;
             m.subsampling = std::int64_t{1} << 30;
             m.contextSize = std::int64_t{1} << 30;
         },
         "chunkSize"},
        {"state over 1 GiB", [](LSEENDMetadata& m) { m.maxNspks = 1 << 22; }, "maxNspks"},
        {"overflowing state",
         [](LSEENDMetadata& m) {
             // One head keeps the units a multiple of the heads, so the failure comes from the
             // size of the state, and the message blames encNLayers.
             m.nUnits = std::int64_t{1} << 40;
             m.nHeads = 1;
         },
         "encNLayers"},
    };
    for (const Case& c : cases) {
        LSEENDMetadata m = tinyMetadata();
        c.change(m);
        const LSEENDError e = lseendErrorOf([&] { m.validate(); });
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed) << c.name;
        EXPECT_NE(e.message().find(c.field), std::string::npos) << c.name << ": " << e.message();
        if (c.says) {
            EXPECT_NE(e.message().find(c.says), std::string::npos) << c.name << ": " << e.message();
        }
        // The model refuses it before anything is allocated.
        if (!std::isfinite(m.frameDurationSeconds)) continue;
        ModelOptions o;
        // The broken metadata reaches the model only as its encoded config text.
        o.config = m.encode();
        EXPECT_EQ(lseendErrorOf([&] { makeModel(o); }).kind(),
                  LSEENDError::Kind::initializationFailed)
            << c.name;
    }
    // No delay and no context are fine; so is the context of the real models.
    LSEENDMetadata m = tinyMetadata();
    m.convDelay = 0;
    m.contextSize = 1;
    EXPECT_NO_THROW(m.validate());
    m.chunkSize = 10;
    m.subsampling = 10;
    m.contextSize = 7;
    EXPECT_NO_THROW(m.validate());
    // With chunk 10, subsampling 10 and context 7, the mel input is 105 frames of 16 bands at
    // batch 1.
    EXPECT_EQ(LSEENDInput(m).melFeatures().shape(), (Shape{1, 105, 16}));
}

// The error text must match exactly, not just its kind.
TEST(LSEENDModel, MissingConfigIsRefusedWithItsText) {
    ModelOptions o;
    o.withoutConfig = true;
    const LSEENDError e = lseendErrorOf([&] { makeModel(o); });
    EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(e.message(), "No `config` found in model metadata");
}

// 256 units over 4 heads give a head dimension of 64, the last two sizes of both retention caches.
// The leading 2 of the encoder tensors matches encNLayers 2.
TEST(LSEENDInput, StateShapesNamesAndPaddedProbabilityRows) {
    LSEENDMetadata m = tinyMetadata();
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 2;
    m.convDelay = 3;
    LSEENDInput input(m);
    EXPECT_EQ(input.state().encRetKv.shape(), (Shape{2, 1, 4, 64, 64}));
    EXPECT_EQ(input.state().cnnWindow.shape(), (Shape{1, 256, 6}));
    EXPECT_EQ(input.state().decRetKv.shape(), (Shape{1, 4, 4, 64, 64}));
    EXPECT_EQ(input.state().encConvCache.shape(), (Shape{2, 1, 3, 256}));
    // Probability rows sit 16 floats apart although the tiny config has 4 speakers, so readers
    // must step by strides rather than assume packed rows.
    EXPECT_EQ(input.outputProbs().strides(), (Shape{64, 16, 1}));
    EXPECT_EQ(input.featureNames().size(), 8u);
    // Only input names give a value; output-like names and unknown names give none.
    for (const char* name : {"probs", "enc_kv_new", "dec_scale_new", "other"}) {
        EXPECT_FALSE(input.featureValue(name)) << name;
    }
    // Feature values wrap the live buffers, so what loadInputs writes to the mask and the state is
    // what the model reads.
    EXPECT_TRUE(
        input.featureValue("valid_mask")->multiArrayValue()->isSameArray(input.decoderMask()));
    EXPECT_TRUE(
        input.featureValue("enc_kv")->multiArrayValue()->isSameArray(input.state().encRetKv));

    // No warm-up given: the zeros of the mask count. The mask is checked before the features.
    std::vector<float> features(static_cast<std::size_t>(input.melFeatures().count()), 0.5f);
    // The -0.0 counts as a zero as well, which makes the warm-up 2.
    input.loadInputs(features, std::vector<float>{0.0f, -0.0f, 1.0f, 1.0f});
    EXPECT_EQ(input.warmupFrames, 2);
    const LSEENDError e = lseendErrorOf([&] {
        // The all-ones mask passes and is written, and only then do the 3 features fail against
        // the expected count.
        input.loadInputs(std::vector<float>(3), std::vector<float>{1, 1, 1, 1}, 0);
    });
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
    EXPECT_EQ(e.message(),
              "Input size mismatch: new=3 expected=" + std::to_string(features.size()));
    EXPECT_EQ(input.decoderMask().value(0), 1.0);  // the new mask stays
    // A 5-entry mask fails against the 4 expected, even though the features have the right size.
    EXPECT_EQ(lseendErrorOf([&] { input.loadInputs(features, std::vector<float>(5)); }).message(),
              "Input size mismatch: new=5 expected=4");
}

TEST(LSEENDModel, PredictAdvancesTheStateInPlaceAndSkipsWarmupRows) {
    auto model = makeModel();
    const LSEENDMetadata m = model->metadata();
    LSEENDInput input(m);
    // Kept to show that predict writes the new state into the same memory rather than replacing
    // the buffer.
    const auto kvMemory = input.state().encRetKv.dataPointer();
    // A loud band group 2 in every frame: slot 2 carries the probability.
    std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
    for (std::int64_t t = 0; t < m.melFrames(); ++t) {
        for (int b = 8; b < 12; ++b) features[static_cast<std::size_t>(t * 16 + b)] = 3.0f;
    }
    input.loadInputs(features, std::vector<float>{0, 1, 1, 1});
    const std::vector<float> rows = model->predict(input);
    // A chunk of 4 frames minus 1 warm-up frame, from the mask's one leading zero, leaves 3 rows
    // of 4 speakers.
    ASSERT_EQ(rows.size(), 12u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_GT(rows[static_cast<std::size_t>(r * 4 + 2)], 0.9f);
        EXPECT_LT(rows[static_cast<std::size_t>(r * 4 + 0)], 0.05f);
    }
    // The next state was written over the current one, padding untouched.
    EXPECT_EQ(input.state().encRetKv.dataPointer(), kvMemory);
    // Starting from zeros, one step leaves every state element at 1; each later step raises it by
    // one, as the checks below show.
    for (const auto* t : input.state().tensors()) {
        for (std::int64_t k = 0; k < t->count(); ++k) ASSERT_EQ(t->value(k), 1.0);
    }

    // A chunk that is warm-up only gives nothing, and the state still advances.
    input.warmupFrames = 4;
    EXPECT_TRUE(model->predict(input).empty());
    EXPECT_EQ(input.state().decRetScale.value(0), 2.0);
    input.warmupFrames = 7;
    EXPECT_TRUE(model->predict(input).empty());

    // Copies are independent; reset zeroes in place.
    const LSEENDState copy = input.state().copy();
    input.resetState();
    EXPECT_EQ(input.state().encRetKv.value(5), 0.0);
    EXPECT_EQ(copy.encRetKv.value(5), 3.0);
    // setState adopts copy's tensors as the live state, so the next predict raises copy itself to
    // 4.
    input.setState(copy);
    model->predict(input);
    EXPECT_EQ(copy.encRetKv.value(5), 4.0) << "an assigned state is the live state";
}

class LSEENDModelHub : public hubtest::HubFixture {};

// Downloads into models()/ls-eend/<variant>/<hub path>. A second load finds that folder and sends
// no request.
TEST_F(LSEENDModelHub, DownloadsTheStepFolderOnceAndReadsSnakeCaseConfig) {
    const fs::path source = sandbox_.path() / "source";
    lseendtest::writeModelFolder(source, /*snakeCase=*/true);
    const std::string hubPath = "optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc";
    hubtest::FakeRepo repo("Veltrion/ls-eend-coreml");
    repo.folder(hubPath, source);
    repo.publish(server());

    using LS = ModelNames::LSEEND;
    auto model =
        LSEENDModel::loadFromHuggingFace(LS::Variant::ami, LS::StepSize::step200ms, models());
    EXPECT_EQ(model->metadata(), tinyMetadata());
    EXPECT_TRUE(fs::exists(models() / "ls-eend/ami" / hubPath / "coremldata.bin"));
    // The first load logs exactly one cache-miss line, giving the cache path and the hub path and
    // ending in an ellipsis.
    const auto logged = log().messages("LS-EEND Model");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Models not found in cache at " +
                             (models() / "ls-eend/ami" / hubPath).string() + "; downloading " +
                             hubPath + "\u2026");
    // Request count after the first load, to show the second load adds none.
    const std::size_t requests = server().requestKeys().size();
    LSEENDModel::loadFromHuggingFace(LS::Variant::ami, LS::StepSize::step200ms, models());
    EXPECT_EQ(server().requestKeys().size(), requests) << "a cached model is not fetched again";

    // The on-disk model computes what the in-process one does.
    auto inProcess = makeModel();
    // Separate inputs, so each model advances its own state from zero.
    LSEENDInput a(model->metadata()), b(model->metadata());
    std::vector<float> features(11 * 16);
    // Values cycle from -3 to 3, so frames and bands differ and a mismatch between the models
    // would show.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 7) - 3;
    a.loadInputs(features, std::vector<float>(4, 1.0f));
    b.loadInputs(features, std::vector<float>(4, 1.0f));
    const auto disk = model->predict(a);
    const auto memory = inProcess->predict(b);
    ASSERT_EQ(disk.size(), memory.size());
    for (std::size_t i = 0; i < disk.size(); ++i) EXPECT_NEAR(disk[i], memory[i], 1e-5);
    // One step from zero leaves 1 in the decoder cache, as it does in the in-process model.
    EXPECT_EQ(a.state().decRetKv.value(3), 1.0);
}

// The repo holds only an unrelated file, and the folder listing is routed to an empty array, so
// the download ends without a model. The error gives the local path and the expected hub path, and
// the dihard3 variant maps to the dih3 folder.
TEST_F(LSEENDModelHub, AModelStillMissingAfterTheDownloadIsNamed) {
    hubtest::FakeRepo repo("Veltrion/ls-eend-coreml");
    repo.file("optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/other.txt", "x");
    repo.publish(server());
    // The listing of the model's folder is empty of the model itself.
    server().route(
        hubtest::FakeRepo::listingKey("Veltrion/ls-eend-coreml",
                                      "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc"),
        {200, "[]"});
    using LS = ModelNames::LSEEND;
    const fs::path url = models() / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
    const LSEENDError e = lseendErrorOf([&] {
        LSEENDModel::loadFromHuggingFace(LS::Variant::dihard3, LS::StepSize::step100ms, models());
    });
    EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(e.message(),
              "HF download completed but mlmodelc missing at " + url.string() +
                  ". Expected HF path: optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc");
}

}  // namespace
}  // namespace sonaveil
