/*
 * Tests the host checks run on download addresses. requirePublicHost throws AddressRefused,
 * carrying a reason and a message, for address literals, localhost names, internal network
 * suffixes and single-label names, and returns normally for any other name. isInternalIp sorts
 * textual IPv4 and IPv6 addresses, including mapped forms, into internal or public. domainToAscii
 * yields a name's lowercase ASCII form, or no value when the name cannot be converted. refusalOf
 * turns the throw into an optional reason, so every case in the tables is checked with one
 * comparison.
 */
#include "net/HostName.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/Url.hpp"

namespace platform::net {
namespace {

using Reason = AddressRefused::Reason;

// Returns the reason of the AddressRefused thrown, or nullopt when requirePublicHost returns; any
// other exception passes through and fails the test.
std::optional<Reason> refusalOf(const std::string& host) {
    try {
        requirePublicHost(host);
    } catch (const AddressRefused& e) {
        return e.reason();
    }
    return std::nullopt;
}

TEST(HostNameTest, RefusesAddressesTheLocalMachineAndPrivateNetworks) {
    struct Case {
        std::string host;
        std::optional<Reason> reason;
        std::string message;
    };
    const std::string ip = "IP addresses are not allowed in download URLs";
    // A bare "::1" gets the general message below; only the bracketed forms get this IPv6 one.
    const std::string ipv6 = "IPv6 addresses are not allowed in download URLs";
    const std::string local = "Localhost is not allowed in download URLs";
    // Letter case and trailing dots never change the outcome: "LocalHost." counts as localhost and
    // "nas.local." as internal, yet each message repeats the host exactly as given.
    // "localhost.localdomain" counts as localhost itself, while any other name under localdomain
    // is internal.
    const std::vector<Case> cases = {
        {"huggingface.co", std::nullopt, ""},
        {"hub.test", std::nullopt, ""},
        {"lan.corp.example.com", std::nullopt, ""},  // refused words count only as suffixes
        {"localhost.example", std::nullopt, ""},
        {"127.0.0.1", Reason::ipAddress, ip},
        {"10.0.0.1", Reason::ipAddress, ip},
        {"127.0.0.1.", Reason::ipAddress, ip},  // the connection drops the trailing dot
        // Numeric forms the resolver reads as an address, should one get this far.
        {"127.1", Reason::ipAddress, ip},
        {"0x7f.0.0.1", Reason::ipAddress, ip},
        {"2130706433", Reason::ipAddress, ip},
        {"::1", Reason::ipAddress, ip},
        {"[::1]", Reason::ipAddress, ipv6},
        {"[::ffff:127.0.0.1]", Reason::ipAddress, ipv6},
        {"[fe80::1]", Reason::ipAddress, ipv6},
        {"localhost", Reason::localHost, local},
        {"LocalHost.", Reason::localHost, local},
        {"models.localhost", Reason::internalName,
         "Internal network domain not allowed: models.localhost"},
        {"nas.LOCAL", Reason::internalName, "Internal network domain not allowed: nas.LOCAL"},
        {"nas.local.", Reason::internalName, "Internal network domain not allowed: nas.local."},
        {"a.internal", Reason::internalName, "Internal network domain not allowed: a.internal"},
        {"a.intranet", Reason::internalName, "Internal network domain not allowed: a.intranet"},
        {"a.corp", Reason::internalName, "Internal network domain not allowed: a.corp"},
        {"a.home", Reason::internalName, "Internal network domain not allowed: a.home"},
        {"a.lan", Reason::internalName, "Internal network domain not allowed: a.lan"},
        {"localhost.localdomain", Reason::localHost, local},
        {"LocalHost.LocalDomain.", Reason::localHost, local},
        {"nas.localdomain", Reason::internalName,
         "Internal network domain not allowed: nas.localdomain"},
        // One label: the resolver completes it with the local search domains.
        {"intranet", Reason::internalName,
         "Single-label host names are not allowed in download URLs: intranet"},
        {"intranet.", Reason::internalName,
         "Single-label host names are not allowed in download URLs: intranet."},
        {"intranet..", Reason::internalName,
         "Single-label host names are not allowed in download URLs: intranet.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(refusalOf(c.host), c.reason);
        if (!c.reason) continue;
        // Called a second time only to read the message; a case that should throw but doesn't was
        // already reported by the reason check, so the try then just ends.
        try {
            requirePublicHost(c.host);
        } catch (const AddressRefused& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(HostNameTest, InternalAddressesAreKnownInEveryForm) {
    struct Case {
        const char* ip;
        bool internal;
    };
    const std::vector<Case> cases = {
        {"8.8.8.8", false},
        {"1.1.1.1", false},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"0.0.0.0", true},
        {"10.20.30.40", true},
        {"172.15.255.255", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.1.1", true},
        {"192.169.0.1", false},
        {"169.254.169.254", true},  // the cloud metadata service
        {"100.63.255.255", false},
        {"100.64.0.1", true},  // carrier-grade NAT
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"2606:4700::1111", false},
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::127.0.0.1", true},
        {"", true},  // no address at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(isInternalIp(c.ip), c.internal);
    }
}

// An encoded label given in upper case comes back lowercased, and a name whose ASCII form is a
// dotted number comes back as that dotted text, leaving the address check to requirePublicHost.
TEST(HostNameTest, DomainsTakeTheirAsciiForm) {
    struct Case {
        std::string domain;
        std::optional<std::string> ascii;
    };
    const std::vector<Case> cases = {
        {"Example.COM", "example.com"},
        {"\xEF\xBC\xA8UGGINGFACE.co", "huggingface.co"},  // full-width letters
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // nontransitional: the sharp s stays
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},  // full-width digits
        {"xn--a.example", std::nullopt},                              // not punycode
        {"a\xE2\x80\x8D"
         "b.example",
         std::nullopt},  // a joiner outside its context
        {"b\xFF"
         "cher.example",
         std::nullopt},  // not UTF-8
    };
    // No SCOPED_TRACE here, so the streamed domain names the failing input.
    for (const Case& c : cases) EXPECT_EQ(domainToAscii(c.domain), c.ascii) << c.domain;
}

}  // namespace
}  // namespace platform::net
