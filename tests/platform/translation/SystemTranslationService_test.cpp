/*
 * Tests the translation configuration's version counter and the sessions handed out by the system
 * translation service. An invalidated configuration is expected to keep its languages, raise its
 * version by one and compare unequal to a copy taken before. For each language pair, the service
 * passes a session to the prepare callback, and translate is expected to report an
 * unsupportedLanguagePairing error through its own callback before it returns. The message names
 * both languages, or says "an unspecified language" when there is no source.
 */
#include "translation/SystemTranslationService.hpp"

#include <gtest/gtest.h>

#include "translation/TranslationError.hpp"

namespace {

using namespace platform::translation;

TEST(TranslationConfiguration, InvalidatingKeepsTheLanguagesButChangesTheConfiguration) {
    Configuration configuration("de", "en");
    const Configuration before = configuration;
    configuration.invalidate();
    EXPECT_EQ(configuration.source(), std::optional<std::string>("de"));
    EXPECT_EQ(configuration.target(), std::optional<std::string>("en"));
    EXPECT_NE(configuration, before);
    EXPECT_EQ(configuration.version(), before.version() + 1);
}

TEST(SystemTranslationService, HandsOutASessionWhoseRequestsFailAtOnceNamingTheMissingPair) {
    struct Case {
        std::optional<std::string> source, target;
        const char* message;
    };
    const Case cases[] = {
        {"de", "en",
         "No on-device translator from German (de) to English (en) is installed on "
         "this system"},
        {"en", "de",
         "No on-device translator from English (en) to German (de) is installed on "
         "this system"},
        {std::nullopt, "fr",
         "No on-device translator from an unspecified language to fr is "
         "installed on this system"},
    };
    // A single service is reused for all three cases, so each case prepares a new session from the
    // same object.
    SystemTranslationService service;
    for (const Case& c : cases) {
        std::shared_ptr<TranslationSession> session;
        service.prepareSession(Configuration(c.source, c.target),
                               [&](std::shared_ptr<TranslationSession> s) { session = s; });
        ASSERT_NE(session, nullptr);
        std::optional<TranslationResult> result;
        session->translate("Guten Morgen", [&](TranslationResult r) { result = std::move(r); });
        // result is set only if the callback runs synchronously inside translate; the streamed
        // text explains the failure when the callback is deferred.
        ASSERT_TRUE(result.has_value()) << "the request must fail before translate returns";
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*result));
        try {
            // An exception of any other type is not caught here, so it escapes and GoogleTest
            // reports the test as failed.
            std::rethrow_exception(std::get<std::exception_ptr>(*result));
        } catch (const TranslationError& error) {
            EXPECT_EQ(error.kind(), TranslationError::Kind::unsupportedLanguagePairing);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
