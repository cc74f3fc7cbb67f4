// MandarinNumberNormalizer::normalize over 10,000 short sentences against the same fourteen
// patterns, precompiled and applied in the same order with ICU's replaceAll and fixed
// replacement texts (goal: within 2x of the reference).
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "sonaveil/tts/frontend/MandarinNumberNormalizer.hpp"

namespace {

constexpr int kRounds = 9;
constexpr int kSentences = 10000;

// Short sentences, most with one or two numbers of the kinds the rules read, some with none.
std::vector<std::string> sentences() {
    // Each '%' in a frame becomes its own number from 0 to 2100, so "%:%" gives two numbers and
    // "%-%-%" three.
    const std::vector<std::string> frames{"我们在%年%月%号见面。",
                                          "会议定在%:%开始。",
                                          "这本书卖¥%.%。",
                                          "他跑了%公里，用时%分钟。",
                                          "增长了%.%%，比去年高。",
                                          "大约%/%的人同意。",
                                          "今天天气很好，我们去公园散步吧。",
                                          "价格是$%，折后€%。",
                                          "请在%-%-%之前提交。",
                                          "温度是%.%度。"};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> number(0, 2100);
    std::vector<std::string> out;
    out.reserve(kSentences);
    // Sentence i uses frame i % 10, so each frame appears 1,000 times. The frame without '%'
    // supplies the sentences with no numbers.
    for (int i = 0; i < kSentences; ++i) {
        std::string sentence;
        for (const char c : frames[static_cast<std::size_t>(i) % frames.size()]) {
            if (c == '%') {
                sentence += std::to_string(number(random));
            } else {
                sentence.push_back(c);
            }
        }
        out.push_back(std::move(sentence));
    }
    return out;
}

// The rules' patterns with replacement texts that keep the groups.
const std::array<std::pair<const char*, const char*>, 14> kReference{{
    {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", "$1年$2月$3日"},
    {R"((\d{4})年(\d{1,2})月)", "$1年$2月"},
    {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", "$1年$2月$3日"},
    {R"((\d{4})年)", "$1年"},
    {R"((\d{1,2}):(\d{2}):(\d{2}))", "$1点$2分$3秒"},
    {R"((\d{1,2}):(\d{2}))", "$1点$2分"},
    {R"([¥￥](\d+(?:\.\d+)?))", "$1元"},
    {R"(\$(\d+(?:\.\d+)?))", "$1美元"},
    {R"(€(\d+(?:\.\d+)?))", "$1欧元"},
    {R"(£(\d+(?:\.\d+)?))", "$1英镑"},
    {R"((\d+(?:\.\d+)?)%)", "百分之$1"},
    {R"((\d+)/(\d+))", "$2分之$1"},
    {R"(\d+\.\d+)", "点"},
    {R"(\d+)", "数"},
}};

// Each pattern is compiled once, and its matcher is kept and reused for every sentence. This is
// why apply is not const.
class Reference {
  public:
    Reference() {
        for (const auto& [pattern, replacement] : kReference) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            // One status carries through both the compile and the matcher creation, so a failure
            // in either is reported by the check below.
            patterns_.emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern),
                                                              0, where, status));
            matchers_.emplace_back(patterns_.back()->matcher(status));
            replacements_.push_back(icu::UnicodeString::fromUTF8(replacement));
            if (U_FAILURE(status)) std::fprintf(stderr, "pattern failed: %s\n", pattern);
        }
    }

    std::string apply(const std::string& text) {
        icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        for (std::size_t k = 0; k < matchers_.size(); ++k) {
            UErrorCode status = U_ZERO_ERROR;
            // The matcher is reset onto the current text, and the result of replaceAll becomes the
            // input of the next rule. This applies the fourteen rules in sequence, in the order of
            // kReference.
            matchers_[k]->reset(unicode);
            unicode = matchers_[k]->replaceAll(replacements_[k], status);
        }
        std::string out;
        unicode.toUTF8String(out);
        return out;
    }

  private:
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns_;
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers_;
    std::vector<icu::UnicodeString> replacements_;
};

}  // namespace

int main() {
    const std::vector<std::string> input = sentences();
    Reference reference;
    std::size_t ourBytes = 0;
    std::size_t referenceBytes = 0;
    // Both sides sum their output byte counts. The sums are only printed, and the exit status does
    // not depend on them.
    const auto ours = [&] {
        ourBytes = 0;
        for (const auto& s : input)
            ourBytes += sonaveil::MandarinNumberNormalizer::normalize(s).size();
    };
    const auto theirs = [&] {
        referenceBytes = 0;
        for (const auto& s : input) referenceBytes += reference.apply(s).size();
    };
    // The first median belongs to normalize and the second to the ICU reference.
    const auto medians = bench_support::pairedMedians(kRounds, ours, theirs);
    const double ourMedian = medians.first;
    const double referenceMedian = medians.second;
    std::printf(
        "MandarinNumberNormalizer::normalize vs precompiled ICU replaceAll, %d sentences: "
        "normalize %.2f ms, replaceAll %.2f ms (%zu / %zu output bytes), ratio %.2fx "
        "(goal <= 2x)\n",
        kSentences, ourMedian * 1e3, referenceMedian * 1e3, ourBytes, referenceBytes,
        ourMedian / referenceMedian);
    return 0;
}
