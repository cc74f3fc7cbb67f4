/*
 * Tests TranslateTransform over a table-driven translation service that records each requested
 * configuration and can hold session callbacks. The direction rule is checked on its own; apply is
 * then driven through a completion that stores its outcome in Result. The held-session tests use
 * an EventLoop and a short or default watchdog to show a waiting call failing with
 * sessionNeverStarted and a late session being ignored. The last test runs against the system
 * service and expects its error text passed on unchanged.
 */
#include "textaction/TranslateTransform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "translation/SystemTranslationService.hpp"

namespace parlowen {
namespace {

using platform::translation::Configuration;
using platform::translation::TranslationResult;
using platform::translation::TranslationService;
using platform::translation::TranslationSession;
using testing::LogRecorder;

// Hands out sessions that translate by a fixed table, either at once or when released.
class TableTranslationService final : public TranslationService {
  public:
    // Translates by exact lookup; unknown text comes back wrapped in angle brackets, "abc" giving
    // "<abc>", so a test can tell a table entry from a pass-through.
    struct Session final : TranslationSession {
        std::map<std::string, std::string> table;
        void translate(std::string text, std::function<void(TranslationResult)> done) override {
            auto found = table.find(text);
            done(found != table.end() ? TranslationResult(found->second)
                                      : TranslationResult(std::string("<" + text + ">")));
        }
    };

    // Records each configuration; with holdSessions set, the session callback is saved for the
    // test to call later instead of being called at once.
    void prepareSession(
        const Configuration& configuration,
        std::function<void(std::shared_ptr<TranslationSession>)> onSession) override {
        requests.push_back(configuration);
        if (holdSessions) {
            held.push_back(std::move(onSession));
        } else {
            onSession(session);
        }
    }

    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::vector<Configuration> requests;
    bool holdSessions = false;
    std::vector<std::function<void(std::shared_ptr<TranslationSession>)>> held;
};

struct Result {
    std::optional<Outcome<std::string>> outcome;
    // The completion captures this, so the Result must outlive the call it is passed to.
    std::function<void(Outcome<std::string>)> completion() {
        return [this](Outcome<std::string> o) { outcome.emplace(std::move(o)); };
    }
    // Yields "<failed>" both when no outcome has arrived and when it is a failure.
    std::string text() const { return outcome && outcome->ok() ? outcome->value() : "<failed>"; }
    std::string error() const {
        if (!outcome || outcome->ok()) return "<none>";
        try {
            std::rethrow_exception(outcome->error());
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

const std::string german = "Ich habe heute Morgen den Zug verpasst und musste eine Stunde warten.";
const std::string english = "I missed the train this morning and had to wait for an hour.";

// German text goes de to en; anything else, French or digits included, goes en to de. The id is
// checked before any call, and a German call logs "Translate de→en".
TEST(TranslateTransform, TranslatesGermanToEnglishAndEverythingElseToGerman) {
    struct Case {
        std::string text;
        LanguageDirection direction;
    };
    const std::vector<Case> cases = {
        {german, {"de", "en"}},
        {english, {"en", "de"}},
        {"Je voudrais réserver une table pour deux personnes ce soir.", {"en", "de"}},
        {"1234 5678 90", {"en", "de"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateTransform::direction(c.text), c.direction) << c.text;
    }

    auto service = std::make_shared<TableTranslationService>();
    service->session->table[german] = english;
    LogRecorder logs;
    TranslateTransform transform(service, logs.sink());
    EXPECT_EQ(transform.id(), "translate.de-en");
    Result result;
    transform.apply(german, result.completion());
    EXPECT_EQ(result.text(), english);
    EXPECT_TRUE(logs.has(LogSinkLevel::info, "Translate de→en"));
}

// Two German calls then an English one: the second keeps source "de" with a version one higher
// than the first, and the switch to English starts a new configuration at version 0.
TEST(TranslateTransform, ReusesTheConfigurationForTheSameDirectionAndReplacesItForAnother) {
    auto service = std::make_shared<TableTranslationService>();
    TranslateTransform transform(service);
    Result first, second, third;
    transform.apply(german, first.completion());
    transform.apply("Das Wetter ist heute schön und warm, wir gehen spazieren.",
                    second.completion());
    transform.apply(english, third.completion());
    ASSERT_EQ(service->requests.size(), 3u);
    // The same direction invalidates the configuration; another direction makes a new one.
    EXPECT_EQ(service->requests[1].source(), std::optional<std::string>("de"));
    EXPECT_EQ(service->requests[1].version(), service->requests[0].version() + 1);
    EXPECT_EQ(service->requests[2].source(), std::optional<std::string>("en"));
    EXPECT_EQ(service->requests[2].version(), 0u);
    EXPECT_TRUE(first.outcome && second.outcome && third.outcome);
}

// With sessions held and a 10 ms watchdog, the call fails with sessionNeverStarted and the model
// keeps neither configuration nor direction; releasing the held session afterwards leaves nothing
// waiting.
TEST(TranslateTransform, WithoutASessionTheWatchdogFailsTheCallAndALateSessionDoesNothing) {
    testing::EventLoop loop;
    auto service = std::make_shared<TableTranslationService>();
    service->holdSessions = true;
    TranslateTransform transform(service, {}, std::chrono::milliseconds(10));
    Result result;
    transform.apply(german, result.completion());
    ASSERT_TRUE(testing::EventLoop::waitFor([&] { return result.outcome.has_value(); }));
    EXPECT_EQ(result.error(), "sessionNeverStarted");
    EXPECT_FALSE(transform.model().configuration().has_value());
    EXPECT_FALSE(transform.model().lastDirection().has_value());

    // The session that finally arrives finds nothing pending.
    service->held.front()(service->session);
    EXPECT_FALSE(transform.model().isWaiting());

    // The next call starts afresh with a new configuration.
    service->holdSessions = false;
    Result next;
    transform.apply(german, next.completion());
    // The retry starts at version 0 and, with no table entry, returns the German text in angle
    // brackets.
    EXPECT_EQ(service->requests.back().version(), 0u);
    EXPECT_EQ(next.text(), "<" + german + ">");
}

// A second call while the first still waits fails the first immediately with sessionNeverStarted;
// releasing the latest held session then completes only the second, with the table's English text.
TEST(TranslateTransform, ASecondCallWhileOneWaitsFailsTheEarlierCallerRatherThanLeavingIt) {
    testing::EventLoop loop;
    auto service = std::make_shared<TableTranslationService>();
    service->holdSessions = true;
    service->session->table[german] = english;
    TranslateTransform transform(service);
    Result first, second;
    transform.apply(german, first.completion());
    transform.apply(german, second.completion());
    EXPECT_EQ(first.error(), "sessionNeverStarted");
    EXPECT_FALSE(second.outcome.has_value());
    service->held.back()(service->session);
    EXPECT_EQ(second.text(), english);
}

// Needs the system to lack a German-to-English translator: the service's own message must arrive
// unchanged as the failure text.
TEST(TranslateTransform, PassesTheSystemServicesErrorOnUnchanged) {
    TranslateTransform transform(
        std::make_shared<platform::translation::SystemTranslationService>());
    Result result;
    transform.apply(german, result.completion());
    EXPECT_EQ(
        result.error(),
        "No on-device translator from German (de) to English (en) is installed on this system");
}

}  // namespace
}  // namespace parlowen
