#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "ScopedLocale.hpp"
#include "models/url_policy_internal.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/models/url_policy.hpp"
#include "quorvale/core/net/url.hpp"

using parlowen::testsupport::ScopedLocale;
using quorvale::core::CoreError;
using quorvale::core::parse_url;
using quorvale::core::validate_download_url;

namespace {

const std::string kAllowed =
    "[\"huggingface.co\", \"cdn-lfs.huggingface.co\", \"cdn-lfs-us-1.huggingface.co\", "
    "\"cdn-lfs.hf.co\", \"github.com\", \"raw.githubusercontent.com\", "
    "\"objects.githubusercontent.com\"]";

std::string refusal(const std::string& url) {
    try {
        validate_download_url(url);
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidArgument) << url;
        return e.message();
    }
    return "accepted";
}

}  // namespace

TEST(UrlPolicyTest, AcceptsHttpsOnTheAllowedHosts) {
    const std::vector<std::string> accepted = {
        "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
        "HTTPS://HUGGINGFACE.CO/x",
        "https://CDN-LFS.huggingface.co/x",
        "https://cdn-lfs-us-1.HuggingFace.co/x",
        "https://cdn-lfs.hf.co/x",
        "https://GitHub.com/o/r/releases/download/v1/m.bin",
        "https://raw.githubusercontent.com/o/r/main/m.bin",
        "https://objects.githubusercontent.com/x",
        "https://a.b.huggingface.co/x",             // any subdomain depth
        "https://lan.corp.huggingface.co/x",        // refused words only count as suffixes
        "https://huggingface.co:8443/x",            // port not looked at
        "https://huggingface.co/a/%2e/b?x=1#frag",  // dot segments resolve
        "https://hugging%66ace.co/x",               // both readings decode the host
    };
    for (const std::string& url : accepted) EXPECT_EQ(refusal(url), "accepted") << url;
}

TEST(UrlPolicyTest, InternationalHostsAreJudgedAlikeInEveryLocale) {
    struct Case {
        std::string url, message;
    };
    const std::vector<Case> cases = {
        {"https://\xEF\xBD\x88"
         "uggingface\xE3\x80\x82"
         "co/x",  // full-width h, ideographic stop
         "accepted"},
        {"https://\xEF\xBC\xA8\xEF\xBC\xB5\xEF\xBC\xA7\xEF\xBC\xA7\xEF\xBC\xA9\xEF\xBC\xAE"
         "\xEF\xBC\xA7\xEF\xBC\xA6\xEF\xBC\xA1\xEF\xBC\xA3\xEF\xBC\xA5.co/x",  // full-width
         "accepted"},
        {"https://b\xC3\xBC"
         "cher.huggingface.co/x",  // IDNA to punycode
         "accepted"},
        {"https://b\xC3\xBC"
         "cher.example/x",
         "Domain not in allowed list: xn--bcher-kva.example. Allowed: " + kAllowed},
        {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/x",  // full-width digits
         "IP addresses are not allowed in download URLs"},
        {"https://n\xC3\xA4s.local/x", "Internal network domain not allowed: xn--ns-via.local"},
    };
    // A plain caller of the library runs in "C"; a desktop session in a UTF-8 locale.
    for (const char* locale : {"C", "C.UTF-8"}) {
        ScopedLocale scoped(LC_ALL, locale);
        for (const Case& c : cases) EXPECT_EQ(refusal(c.url), c.message) << locale << " " << c.url;
    }
}

TEST(UrlPolicyTest, RefusesWithTheReasonOfTheFirstFailingTest) {
    const std::string ip = "IP addresses are not allowed in download URLs";
    const std::string ipv6 = "IPv6 addresses are not allowed in download URLs";
    const std::string traversal = "Path traversal patterns not allowed in URL";
    const std::string backslash = "URL must not contain a backslash before its path";
    const std::string userInfo = "URL must not contain user information";
    struct Case {
        std::string url, message;
    };
    const std::vector<Case> cases = {
        {"/models/ggml-base.bin", "Invalid URL format: relative URL without a base"},
        {"huggingface.co/x", "Invalid URL format: relative URL without a base"},
        {"https://", "Invalid URL format: empty host"},
        {"https://huggingface.co:99999/x", "Invalid URL format: invalid port number"},
        {"https://exa mple.com/", "Invalid URL format: invalid domain character"},
        {"https://1.2.3.4.5/", "Invalid URL format: invalid IPv4 address"},
        {"https://[::1/", "Invalid URL format: invalid IPv6 address"},
        {"https://xn--a.huggingface.co/", "Invalid URL format: invalid international domain name"},
        {"http://huggingface.co/x", "URL must use HTTPS scheme, got: http://"},
        {"ftp://huggingface.co/x", "URL must use HTTPS scheme, got: ftp://"},
        {"file:///etc/passwd", "URL must use HTTPS scheme, got: file://"},
        {"mailto:someone", "URL must use HTTPS scheme, got: mailto://"},
        {"https://127.0.0.1/x", ip},
        {"https://2130706433/x", ip},    // single decimal number
        {"https://0x7f.1/x", ip},        // hexadecimal and short forms
        {"https://0300.0250.0.1/", ip},  // octal
        {"https://[::1]/x", ipv6},
        {"https://[2001:db8::1]:443/x", ipv6},
        {"https://LocalHost/x", "Localhost is not allowed in download URLs"},
        // The connection drops a trailing dot: these are the local machine too.
        {"https://localhost./x", "Localhost is not allowed in download URLs"},
        {"https://nas.local./x", "Internal network domain not allowed: nas.local."},
        {"https://models.localhost/x", "Internal network domain not allowed: models.localhost"},
        {"https://nas.LOCAL/x", "Internal network domain not allowed: nas.local"},
        {"https://huggingface.co.internal/x",
         "Internal network domain not allowed: huggingface.co.internal"},
        {"https://a.intranet/", "Internal network domain not allowed: a.intranet"},
        {"https://a.corp/", "Internal network domain not allowed: a.corp"},
        {"https://a.home/", "Internal network domain not allowed: a.home"},
        {"https://a.lan/", "Internal network domain not allowed: a.lan"},
        {"https://example.com/x", "Domain not in allowed list: example.com. Allowed: " + kAllowed},
        {"https://evilhuggingface.co/x",
         "Domain not in allowed list: evilhuggingface.co. Allowed: " + kAllowed},
        {"https://huggingface.co./x",
         "Domain not in allowed list: huggingface.co.. Allowed: " + kAllowed},
        {"https://huggingface.co.evil.com/x",
         "Domain not in allowed list: huggingface.co.evil.com. Allowed: " + kAllowed},
        {"https://huggingface.co/x?file=../../etc", traversal},
        {"https://huggingface.co/a/../b", traversal},  // read before the parser resolves it
        {"https://huggingface.co/x#..", traversal},
        {"https://huggingface.co//x", traversal},
        {"https://huggingface.co/a//b", traversal},
        {"https://huggingface.co/a/%2e%2E//b", traversal},
        // Read by the standard as huggingface.co; libcurl fetches from evil.example.
        {"https://huggingface.co\\@evil.example/x", backslash},
        {"https:\\\\huggingface.co\\x", backslash},
        {"https://huggingface.co@evil.example/x", userInfo},
        {"https://user:secret@huggingface.co/x", userInfo},
        {"https://@huggingface.co/x", userInfo},
        {"https://;auth=NTLM@huggingface.co/x", userInfo},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.url), c.message) << c.url;
    // The standard reads a special scheme without slashes; libcurl does not read it at all.
    EXPECT_TRUE(refusal("https:huggingface.co/x").starts_with("Invalid URL format: "));
}

TEST(UrlPolicyTest, EachRequestIsJudgedByTheAddressTheTransferReads) {
    using platform::net::FetchAddress;
    const std::string url = "https://huggingface.co/x";
    struct Case {
        FetchAddress address;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{url, "https", "huggingface.co", 443}, "accepted"},
        {{url, "https", "evil.example", 443},
         "URL is read two ways: host huggingface.co or evil.example"},
        {{url, "https", "huggingface.co", 8443},
         "URL is read two ways: host huggingface.co or huggingface.co"},
        {{url, "http", "huggingface.co", 443},
         "URL is read two ways: host huggingface.co or huggingface.co"},
        {{"https://127.0.0.1/x", "https", "huggingface.co", 443},
         "IP addresses are not allowed in download URLs"},
    };
    for (const Case& c : cases) {
        std::string message = "accepted";
        try {
            quorvale::core::validate_fetch_address(c.address);
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::InvalidArgument);
            message = e.message();
        }
        EXPECT_EQ(message, c.message) << c.address.host << ":" << c.address.port;
    }
}

TEST(UrlParserTest, NormalisesLikeTheUrlStandard) {
    struct Case {
        std::string input, host, path;
        int port;
    };
    const std::vector<Case> cases = {
        {"HTTPS://Example.COM", "example.com", "/", -1},
        {"https://example.com:443/a/./b/../c", "example.com", "/a/c", -1},
        {"https://example.com:0080/%2E/x/%2e%2e/y", "example.com", "/y", 80},
        {"https://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "/", -1},
        {"https://[0:0:0:0:0:0:0:0]/", "[::]", "/", -1},
        {"https://127.1/", "127.0.0.1", "/", -1},
        {"https://0xC0.0250.1/", "192.168.0.1", "/", -1},
        {"https://0x/", "0.0.0.0", "/", -1},
        {"https://EX%41MPLE.com/a b/\xC3\xA9", "example.com", "/a%20b/%C3%A9", -1},
        {" \t https://example.com/a\tb\n ", "example.com", "/ab", -1},
        {"https://M\xC3\xBCnchen.de/", "xn--mnchen-3ya.de", "/", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        EXPECT_EQ(url.scheme, "https");
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.port ? int(*url.port) : -1, c.port);
    }
    for (const std::string bad : {"https://256.0.0.1/", "https://1.2.3.4294967296/",
                                  "https://%zz%ff.com/", "https://a@/", "https://x:y:z/"}) {
        EXPECT_THROW(parse_url(bad), quorvale::core::UrlParseError) << bad;
    }
}
