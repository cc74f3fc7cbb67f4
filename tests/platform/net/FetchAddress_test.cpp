// International host names are read, checked and fetched by their ASCII form, the same in every
// process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "HttpsTestServer.hpp"
#include "ScopedLocale.hpp"
#include "TempDir.hpp"
#include "net/HttpClient.hpp"
#include "net/Url.hpp"

namespace platform::net {
namespace {

using parlowen::testsupport::ScopedLocale;

// A plain program runs in "C"; a desktop session in a UTF-8 locale.
const char* const kLocales[] = {"C", "C.UTF-8"};

TEST(FetchAddressTest, InternationalHostsReadTheSameInEveryLocale) {
    struct Case {
        std::string url;
        std::optional<std::string> host;  // none: unreadable
        long port = 443;
    };
    const std::vector<Case> cases = {
        {"https://\xEF\xBC\xA8\xEF\xBC\xB5\xEF\xBC\xA7\xEF\xBC\xA7\xEF\xBC\xA9\xEF\xBC\xAE\xEF"
         "\xBC\xA7\xEF\xBC\xA6\xEF\xBC\xA1\xEF\xBC\xA3\xEF\xBC\xA5.co/x",
         "huggingface.co"},  // full-width HUGGINGFACE
        {"https://b\xC3\xBC"
         "cher.example/x",
         "xn--bcher-kva.example"},
        {"https://b%C3%BC"
         "cher.example:8443/x?q#f",
         "xn--bcher-kva.example", 8443},
        {"https://M\xC3\xBCnchen.DE/", "xn--mnchen-3ya.de"},
        // An ASCII form that is a number is read as the address it names.
        {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/x", "127.0.0.1"},
        {"https://\xE2\x84\x80.example/x", std::nullopt},  // its ASCII form holds a slash
        {"https://a\xE2\x80\x8D"
         "b.example/x",
         std::nullopt},
    };
    for (const char* locale : kLocales) {
        ScopedLocale scoped(LC_ALL, locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + c.url);
            try {
                const FetchAddress address = readFetchAddress(c.url);
                EXPECT_EQ(address.host, c.host.value_or("(unreadable)"));
                EXPECT_EQ(address.port, c.port);
                EXPECT_EQ(address.scheme, "https");
                EXPECT_EQ(address.url, c.url);
            } catch (const AddressRefused& e) {
                EXPECT_FALSE(c.host) << e.what();
                EXPECT_EQ(e.reason(), AddressRefused::Reason::unreadable);
                EXPECT_EQ(std::string(e.what()),
                          "international host name cannot be converted to ASCII");
            }
        }
    }
}

TEST(FetchAddressTest, TransferFetchesTheAsciiNameInEveryLocale) {
    // "BÜCHER.test", whose ASCII form is xn--bcher-kva.test.
    const std::string upperCaseName =
        "https://B\xC3\x9C"
        "CHER.test/x";
    testsupport::TempDir dir;
    parlowen::testsupport::HttpsTestServer server(dir.path() / "server", {"xn--bcher-kva.test"});
    const std::string body = (dir.path() / "body").string();
    std::ofstream(body) << "bücher";
    server.setRoutes({{"xn--bcher-kva.test/x", {.file = body}}});
    ClientOptions options;
    options.connectTo = server.connectTo();
    options.caFile = server.caFile();
    const auto client = HttpClient::create(options);
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(LC_ALL, locale);
        std::vector<std::string> checked;
        std::string received;
        GetHandlers handlers;
        handlers.checkAddress = [&](const FetchAddress& a) { checked.push_back(a.host); };
        handlers.onBody = [&](std::string_view chunk) { received.append(chunk); };
        const ResponseHead head = client->get(upperCaseName, handlers);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(received, "bücher");
        EXPECT_EQ(checked, std::vector<std::string>{"xn--bcher-kva.test"});
    }
    // The name sent (and the certificate checked) is the one checked.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"xn--bcher-kva.test/x", "xn--bcher-kva.test/x"}));
}

}  // namespace
}  // namespace platform::net
