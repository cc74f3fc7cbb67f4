#include "net/HostName.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "net/Url.hpp"

namespace platform::net {

namespace {

// Names of private networks and of the local machine, as suffixes.
constexpr std::array<std::string_view, 8> kInternalSuffixes = {
    ".local", ".localhost", ".localdomain", ".internal", ".intranet", ".corp", ".home", ".lan"};

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ICU documents its UTS #46 objects as immutable and safe to share between threads.
const UIDNA* uts46() {
    struct Closer {
        void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
    };
    static const std::unique_ptr<UIDNA, Closer> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, Closer> opened(uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
        if (U_FAILURE(status)) opened.reset();
        return opened;
    }();
    return idna.get();
}

// Whether the resolver reads the text as an IPv4 address: in any of the numeric notations it
// takes ("127.1", "0x7f.0.0.1", "2130706433"), not only dotted decimal.
bool isIpv4(const std::string& host) {
    in_addr address{};
    return inet_aton(host.c_str(), &address) != 0;
}

bool isIpv6(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Whether the 4 bytes of an IPv4 address lie in a block of the local machine or of private
// networks.
bool isInternalIpv4(const unsigned char* a) {
    return a[0] == 0                                    // "this network", 0.0.0.0 among it
           || a[0] == 10                                // private
           || a[0] == 127                               // loopback
           || (a[0] == 100 && (a[1] & 0xC0) == 64)      // carrier-grade NAT, 100.64/10
           || (a[0] == 169 && a[1] == 254)              // link-local
           || (a[0] == 172 && (a[1] & 0xF0) == 16)      // private, 172.16/12
           || (a[0] == 192 && a[1] == 168)              // private
           || (a[0] == 192 && a[1] == 0 && a[2] == 0);  // protocol assignments, 192.0.0/24
}

}  // namespace

std::optional<std::string> domainToAscii(std::string_view domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = asciiLowered(domain);
    const bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (ascii && !punycode) return lowered;

    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        // Some characters map to long expansions; ask again with the size ICU reported.
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        out.assign(static_cast<std::size_t>(length), '\0');
        length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status) || length <= 0 || length > static_cast<int32_t>(out.size())) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    // Hyphen placement and DNS lengths are left to the resolver.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    return out;
}

void requirePublicHost(std::string_view host) {
    using Reason = AddressRefused::Reason;
    std::string name = asciiLowered(host);
    // "localhost." and "127.0.0.1." connect where "localhost" and "127.0.0.1" do.
    while (name.size() > 1 && name.back() == '.') name.pop_back();
    if (isIpv4(name) || isIpv6(name)) {
        throw AddressRefused(Reason::ipAddress, "IP addresses are not allowed in download URLs");
    }
    if (name.starts_with('[') && name.ends_with(']')) {
        throw AddressRefused(Reason::ipAddress, "IPv6 addresses are not allowed in download URLs");
    }
    if (name == "localhost" || name == "localhost.localdomain") {
        throw AddressRefused(Reason::localHost, "Localhost is not allowed in download URLs");
    }
    // A name of one label is completed by the resolver's search domains: a host of the local
    // network ("intranet", "nas"), never a public one.
    if (name.find('.') == std::string::npos) {
        throw AddressRefused(
            Reason::internalName,
            "Single-label host names are not allowed in download URLs: " + std::string(host));
    }
    for (const std::string_view suffix : kInternalSuffixes) {
        if (endsWith(name, suffix)) {
            throw AddressRefused(Reason::internalName,
                                 "Internal network domain not allowed: " + std::string(host));
        }
    }
}

bool isInternalIp(std::string_view numeric) {
    const std::string text(numeric);
    unsigned char a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1) return isInternalIpv4(a);
    if (inet_pton(AF_INET6, text.c_str(), a) != 1) return true;  // not an address: refuse it
    const bool zeroPrefix = std::all_of(a, a + 10, [](unsigned char b) { return b == 0; });
    // IPv4-mapped (::ffff:a.b.c.d) and the deprecated IPv4-compatible form (::a.b.c.d, which
    // also holds :: and ::1) reach the IPv4 address they carry.
    if (zeroPrefix && a[10] == 0xFF && a[11] == 0xFF) return isInternalIpv4(a + 12);
    if (zeroPrefix && a[10] == 0 && a[11] == 0) return true;
    return (a[0] & 0xFE) == 0xFC                        // unique local, fc00::/7
           || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)   // link-local, fe80::/10
           || (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0);  // site-local (deprecated), fec0::/10
}

}  // namespace platform::net
