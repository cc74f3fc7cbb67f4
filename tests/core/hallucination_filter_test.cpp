#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvale/core/audio/hallucination_filter.hpp"
#include "quorvale/core/logging.hpp"

using quorvale::core::is_hallucination;

namespace {

// Collects the filter's records; installed once per process when nobody else installed logging.
class Recorder : public quorvale::core::LogCallback {
  public:
    void log(quorvale::core::LogLevel level, std::string target, std::string message) override {
        if (target != "quorvale_core::audio::hallucination_filter") return;
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(level, quorvale::core::LogLevel::Debug);
        messages_.push_back(std::move(message));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(messages_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

Recorder* recorder() {
    static Recorder* installed = []() -> Recorder* {
        if (quorvale::core::is_logging_initialized()) return nullptr;
        auto r = std::make_shared<Recorder>();
        quorvale::core::init_logging(r, quorvale::core::LogLevel::Trace);
        static std::shared_ptr<Recorder> keep = r;
        return r.get();
    }();
    return installed;
}

std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " w" : "w";
    return s;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Case {
    std::string text;
    float duration;
    std::optional<std::string> kept;
    std::string record;  // the one debug record expected, empty for none
};

}  // namespace

TEST(HallucinationFilterTest, DecidesEachSegmentByTheFirstTestThatApplies) {
    const std::vector<Case> cases = {
        // Exact matches only for short audio and fewer than four words.
        {" you ", 1.2f, std::nullopt, "Filtered exact hallucination: 'you'"},
        {"Thank You", 1.0f, std::nullopt, "Filtered exact hallucination: 'Thank You'"},
        {"you you you", 1.5f, std::nullopt, "Filtered hallucination-only text: 'you you you'"},
        {"Thank you.", 2.0f, "Thank you.", ""},      // punctuation defeats the exact match
        {"Yes", 3.0f, "Yes", ""},                    // not below the short-audio limit
        {"you", kNaN, "you", ""},                    // NaN skips the duration-bound tests
        {"so um uh hmm", 1.2f, "so um uh hmm", ""},  // four words: no exact tests, 3.3 wps
        // Phrases anywhere, in any case, inside words too, at any duration.
        {"Please SUBSCRIBE to my channel", 60.0f, std::nullopt,
         "Filtered hallucination phrase: 'Please SUBSCRIBE to my channel'"},
        {"they unsubscribed", 30.0f, std::nullopt,
         "Filtered hallucination phrase: 'they unsubscribed'"},
        {"[Music]", 100.0f, std::nullopt, "Filtered hallucination phrase: '[Music]'"},
        {"Goodbye everyone, see you", 5.0f, std::nullopt,
         "Filtered hallucination phrase: 'Goodbye everyone, see you'"},
        // Full Unicode lower-casing: KELVIN SIGN lower-cases to k.
        {"Clic\u212A the bell", 5.0f, std::nullopt,
         "Filtered hallucination phrase: 'Clic\u212A the bell'"},
        // Speech rate above 6 words per second, only for more than 0.5 s.
        {"a b c d e f g h", 1.2f, std::nullopt,
         "Filtered impossible speech rate (6.7 wps): 'a b c d e f g h'"},
        {words(12), 2.0f, words(12), ""},
        {words(13), 2.0f, std::nullopt,
         "Filtered impossible speech rate (6.5 wps): '" + words(13) + "'"},
        {"a b c d e f g h", 0.5f, "a b c d e f g h", ""},
        {words(13), kNaN, words(13), ""},
        // White space only: dropped without a record.
        {" \t\n\u00A0\u3000 ", 1.2f, std::nullopt, ""},
        {"", 1.2f, std::nullopt, ""},
        // Kept text is trimmed (Unicode white space too) with its case unchanged.
        {"\u2003\u00DCber den Berg\n", 2.0f, "\u00DCber den Berg", ""},
        // Ill-formed UTF-8 is read with U+FFFD in its place.
        {"\xFF you", 1.2f, "\xEF\xBF\xBD you", ""},
    };
    Recorder* rec = recorder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_hallucination(c.text, c.duration), c.kept);
        if (rec) {
            const auto records = rec->take();
            if (c.record.empty()) {
                EXPECT_TRUE(records.empty());
            } else {
                EXPECT_EQ(records, std::vector<std::string>{c.record});
            }
        }
    }
}
