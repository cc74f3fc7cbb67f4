/*
 * Tests the model catalogue: the built-in list of three Whisper models, the one shared instance
 * behind it, lookup by exact filename, and `parse_models_toml` on generated TOML texts. The
 * `entry` helper builds one model table with every key present, and `skip` and `extra` bend it
 * toward a missing key, an extra key or an out-of-range value. Accepted texts must come back
 * sorted by `size_mb`. Every rejected text must throw a `std::runtime_error` whose message starts
 * with a fixed prefix and carries some detail after it.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "quorvale/core/error.hpp"
#include "quorvale/core/models/config.hpp"
#include "quorvale/core/models/url_policy.hpp"

using quorvale::core::find_catalogue_model;
using quorvale::core::get_available_transcription_models;
using quorvale::core::models_catalogue;
using quorvale::core::parse_models_toml;
using quorvale::core::TranscriptionModelConfig;

namespace {

// One entry table; `skip` leaves a key out, `extra` adds lines.
std::string entry(const std::string& id, const std::string& file, const std::string& size,
                  const std::string& skip = "", const std::string& extra = "") {
    // Values are TOML literals, so strings carry their own quotes and numbers none. For example,
    // `entry("a", "a.bin", "142")` writes `size_mb = 142` and `filename = "a.bin"`.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"name", "\"Model " + file + "\""},
        {"description", "\"About it\""},
        {"filename", "\"" + file + "\""},
        {"download_url", "\"https://huggingface.co/r/resolve/main/" + file + "\""},
        {"size_mb", size},
        {"encoder_url", "\"https://huggingface.co/r/resolve/main/enc.zip\""},
        {"encoder_filename", "\"enc\""},
        {"model_type", "\"whisper\""},
        {"threads", "4"},
    };
    // The id is quoted in the header, so `entry("a", …)` opens the table
    // `[transcription_models."a"]`.
    std::string out = "[transcription_models.\"" + id + "\"]\n";
    for (const auto& [key, value] : keys) {
        // No key is empty, so the default `skip` of "" keeps all nine keys. At most one key can be
        // left out per call.
        if (key != skip) out += key + " = " + value + "\n";
    }
    // The trailing blank line keeps concatenated entries apart as separate tables.
    return out + extra + "\n";
}

std::vector<std::string> filenames(const std::vector<TranscriptionModelConfig>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.filename);
    return out;
}

}  // namespace

TEST(CatalogueTest, HoldsTheThreeWhisperModelsSmallestFirst) {
    const auto list = get_available_transcription_models();
    ASSERT_EQ(list.size(), 3u);
    struct Expected {
        std::string name, description, filename;
        std::uint32_t size;
        std::string encoder;
        std::int32_t threads;
    };
    // Listed in ascending size (142, 660, 1620), the order the catalogue must return.
    const std::vector<Expected> expected = {
        {"Whisper Base (CoreML)", "Good balance of speed and accuracy", "ggml-base.bin", 142,
         "ggml-base-encoder.mlmodelc", 4},
        {"Whisper Small (CoreML)", "Better accuracy than base", "ggml-small.bin", 660,
         "ggml-small-encoder.mlmodelc", 6},
        {"Whisper Large v3 Turbo (CoreML)", "Fastest large model, best accuracy",
         "ggml-large-v3-turbo.bin", 1620, "ggml-large-v3-turbo-encoder.mlmodelc", 12},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = list[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.filename);
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.description, e.description);
        EXPECT_EQ(c.filename, e.filename);
        EXPECT_EQ(c.size_mb, e.size);
        EXPECT_EQ(c.model_type, "whisper");
        EXPECT_EQ(c.encoder_filename, e.encoder);
        EXPECT_EQ(c.threads, e.threads);
        // Only the path tail is checked, for example "/resolve/main/ggml-base.bin", so the host
        // and repository are not pinned here.
        const std::string tail = "/resolve/main/" + e.filename;
        EXPECT_TRUE(c.download_url.ends_with(tail)) << c.download_url;
        ASSERT_TRUE(c.encoder_url.has_value());
        // The encoder address must end in the encoder filename plus ".zip", for example
        // "ggml-base-encoder.mlmodelc.zip".
        EXPECT_TRUE(c.encoder_url->ends_with("/resolve/main/" + e.encoder + ".zip"));
        // Every address the downloader will fetch passes the address policy.
        EXPECT_NO_THROW(quorvale::core::validate_download_url(c.download_url));
        EXPECT_NO_THROW(quorvale::core::validate_download_url(*c.encoder_url));
    }
}

TEST(CatalogueTest, CopiesAreIndependentAndTheSharedListIsBuiltOnce) {
    std::vector<const std::vector<TranscriptionModelConfig>*> seen(8);
    {
        // Leaving this block destroys the jthreads, which joins them, so all eight slots are
        // written before they are compared.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &models_catalogue(); });
        }
    }
    // A single distinct address means every thread received the same catalogue object.
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);

    auto copy = get_available_transcription_models();
    const auto again = get_available_transcription_models();
    EXPECT_EQ(copy, again);
    // Changing and shrinking the copy must leave the shared list unchanged, seen both through a
    // new copy and through the reference.
    copy[0].filename = "changed.bin";
    copy.pop_back();
    EXPECT_EQ(get_available_transcription_models(), again);
    EXPECT_EQ(models_catalogue(), again);
}

TEST(CatalogueTest, LookupIsByExactFilename) {
    ASSERT_NE(find_catalogue_model("ggml-small.bin"), nullptr);
    EXPECT_EQ(find_catalogue_model("ggml-small.bin")->size_mb, 660u);
    // A case change, a missing extension, a different name and the empty string all miss, so only
    // an exact match is found.
    for (const char* name : {"GGML-small.bin", "whisper-base", "ggml-small", ""}) {
        EXPECT_EQ(find_catalogue_model(name), nullptr) << name;
    }
}

TEST(CatalogueTest, ReadsTablesInAnyOrderAndSortsBySize) {
    // The top-level "top" key and the unknown key in entry a are ignored. Tables given as c, a, b
    // come back sorted by size: 142, 660, 1620.
    const auto list = parse_models_toml("top = 1\n" + entry("c", "c.bin", "1620") +
                                        entry("a", "a.bin", "142", "", "unknown = \"x\"\n") +
                                        entry("b", "b.bin", "660"));
    EXPECT_EQ(filenames(list), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));

    // The entry id reaches no record; equal filenames are both listed, the smaller found first.
    const auto twins =
        parse_models_toml(entry("x", "same.bin", "900") + entry("y", "same.bin", "900") +
                          entry("z", "same.bin", "5"));
    // Sorting puts z (5) first, then x and y (900). Because the id is not stored, x and y become
    // equal records.
    ASSERT_EQ(twins.size(), 3u);
    EXPECT_EQ(twins[1], twins[2]);
    EXPECT_EQ(std::hash<TranscriptionModelConfig>{}(twins[1]),
              std::hash<TranscriptionModelConfig>{}(twins[2]));
    // The equal pair collapses to one, leaving two distinct records: z and the 900 pair.
    EXPECT_EQ(std::unordered_set<TranscriptionModelConfig>(twins.begin(), twins.end()).size(), 2u);
    EXPECT_EQ(find_catalogue_model(twins, "same.bin")->size_mb, 5u);
}

TEST(CatalogueTest, OptionalKeysMayBeLeftOut) {
    // Each pass leaves out one optional key while the other two stay present.
    for (const std::string key : {"encoder_url", "encoder_filename", "threads"}) {
        const auto list = parse_models_toml(entry("a", "a.bin", "1", key));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].encoder_url.has_value(), key != "encoder_url");
        EXPECT_EQ(list[0].encoder_filename.has_value(), key != "encoder_filename");
        EXPECT_EQ(list[0].threads.has_value(), key != "threads");
    }
    // The edges of the integer ranges are readable.
    const auto edges =
        parse_models_toml(entry("a", "a.bin", "4294967295", "threads", "threads = -2147483648\n"));
    // Both ends of the ranges are read: 4294967295 is the largest uint32 value for `size_mb`, and
    // -2147483648 the smallest int32 value for `threads`.
    EXPECT_EQ(edges[0].size_mb, 4294967295u);
    EXPECT_EQ(edges[0].threads, -2147483648LL);
}

TEST(CatalogueTest, UnreadableTextsFailWithTheFixedMessage) {
    // Rejected inputs: text that is not TOML, no transcription_models key, a non-table under that
    // key, a quoted size, a negative size, a size one past uint32, a fractional size, threads one
    // past int32, and a number where a string is wanted.
    std::vector<std::string> texts = {
        "this is = = not toml",
        "other = 1\n",
        "transcription_models = 3\n",
        entry("a", "a.bin", "\"142\""),
        entry("a", "a.bin", "-1"),
        entry("a", "a.bin", "4294967296"),
        entry("a", "a.bin", "1.5"),
        entry("a", "a.bin", "1", "threads", "threads = 2147483648\n"),
        entry("a", "a.bin", "1", "name", "name = 7\n"),
        entry("a", "a.bin", "1", "encoder_url", "encoder_url = 7\n"),
    };
    // Each required key is left out in turn, and each of these texts must fail.
    for (const std::string key :
         {"name", "description", "filename", "download_url", "size_mb", "model_type"}) {
        texts.push_back(entry("a", "a.bin", "1", key));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        try {
            parse_models_toml(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // `rfind` with position 0 checks whether the message starts with the prefix.
            EXPECT_EQ(what.rfind("Failed to parse embedded models.toml: ", 0), 0u) << what;
            EXPECT_GT(what.size(), std::string("Failed to parse embedded models.toml: ").size());
        }
    }
}
