/*
 * Parses an absolute URL string into a ParsedUrl along the lines of the URL standard, with no base
 * URL. parse_url cleans the input, takes the scheme, cuts off the fragment and query, then reads
 * an authority (credentials skipped, host, port) and finally the path. Hosts go through parseHost,
 * which picks IPv6, opaque or domain handling; a domain whose last label is a number is read again
 * as IPv4 and written in dotted decimal. Paths are percent-encoded and their encoded dots spelled
 * out before libcurl's URL parser resolves dot segments, and every failure throws UrlParseError.
 */
#include "quorvale/core/net/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/HostName.hpp"

namespace quorvale::core {
namespace {

// The pieces of the standard that libcurl's URL API reads differently (schemes without
// slashes, backslashes, IDNA, case, IPv4 validation, %2e segments, encode sets) are done here;
// libcurl resolves the dot segments of the path.

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Lowers only A to Z, one byte at a time, so bytes above 0x7F pass unchanged whatever the locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string asciiLowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// The port the scheme implies, or -1 when it has none; parse_url compares a parsed port with it,
// and -1 never equals a port in 0 to 65535.
int defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// Special schemes change parsing throughout: backslashes count as slashes, hosts are decoded and
// converted, and paths always start with a slash.
bool isSpecial(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Leading/trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view input) {
    // Every byte at or below 0x20 counts, so all C0 controls and the space are trimmed from both
    // ends, while bytes above 0x7F are left for later steps.
    auto isC0OrSpace = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && isC0OrSpace(input.front())) input.remove_prefix(1);
    while (!input.empty() && isC0OrSpace(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where the condition holds, the two hex digits after '%' become one byte and i skips
        // them; any other byte, including a stray '%', is copied as is.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The characters no host may contain, opaque or not; '%' is not among them, so escapes stay in
// opaque hosts.
bool isForbiddenHostCodePoint(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains are checked after decoding and conversion, and also refuse C0 controls, '%' and DEL.
bool isForbiddenDomainCodePoint(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isForbiddenHostCodePoint(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Values beyond 32 bits saturate.
std::optional<std::uint64_t> parseIpv4Number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A leading "0x" or "0X" selects hex and a leading 0 with more after it selects octal, so
    // "0x7f" is 127, "010" is 8 and a lone "0" stays decimal; a bare "0x" leaves nothing to read
    // and yields 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        const int d = hexValue(c);
        // hexValue serves every radix; d >= radix refuses "8" in octal and letters in decimal.
        if (d < 0 || d >= radix || (radix == 10 && !isAsciiDigit(c))) return std::nullopt;
        // Capping at 2^40 keeps value * 16 + 15 far from 64-bit overflow, and a capped value still
        // exceeds every limit parseIpv4 checks, so the address is refused there.
        value = std::min<std::uint64_t>(value * radix + static_cast<std::uint64_t>(d),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

// Always yields at least one part; empty parts stand for leading, trailing or adjacent dots, e.g.
// "a..b." gives "a", "", "b", "".
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain must be read as IPv4: one trailing empty label is ignored, so
// "1.2.3.4." counts, and the last label qualifies when it is all digits or any number
// parseIpv4Number accepts, such as "0x1f".
bool endsInANumber(std::string_view host) {
    auto parts = splitDots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit)) return true;
    return parseIpv4Number(last).has_value();
}

std::string parseIpv4(std::string_view host) {
    auto parts = splitDots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four parts, after dropping one trailing empty part, cannot form an address.
    if (parts.size() > 4) throw UrlParseError("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parseIpv4Number(part);
        if (!n) throw UrlParseError("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) throw UrlParseError("invalid IPv4 address");
    }
    const std::size_t n = numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) {
        throw UrlParseError("invalid IPv4 address");
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF);
}

// ---- IPv6 ----

std::string parseIpv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    const std::string text(inside);
    // The standard's IPv6 syntax is the textual form inet_pton reads, without zone ids.
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        throw UrlParseError("invalid IPv6 address");
    }
    // inet_pton leaves the 16 bytes in network order, so each pair forms one 16-bit piece, high
    // byte first.
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // Compress the first longest run of two or more zero pieces.
    int bestStart = -1, bestLen = 1;
    // bestLen starts at 1, so a single zero piece is never compressed, and the strict > keeps the
    // first of equal runs: pieces 0,0,1,0,0,1,1,1 give "[::1:0:0:1:1:1]".
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            // At the start the run needs both colons; elsewhere the piece before it already wrote
            // one. The jump lands on the run's last piece and the loop's ++i passes it, so pieces
            // 1,0,0,0,0,0,0,0 give "[1::]".
            out += i == 0 ? "::" : ":";
            i += bestLen - 1;
            continue;
        }
        // {:x} writes lower-case hex without leading zeros, so 0x00AB appears as "ab".
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- domains ----

std::string domainToAscii(const std::string& domain) {
    // The network layer reads the hosts it fetches from with the same conversion.
    auto ascii = platform::net::domainToAscii(domain);
    if (!ascii) throw UrlParseError("invalid international domain name");
    return std::move(*ascii);
}

// Gets the host text with credentials and port already removed; brackets mean IPv6, a non-special
// scheme keeps an opaque host as written, and a special one is decoded, converted, checked and
// possibly turned into IPv4.
std::string parseHost(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A '[' must be closed by a final ']'; the text between goes to inet_pton, so "[]" fails
        // there.
        if (input.size() < 2 || input.back() != ']') throw UrlParseError("invalid IPv6 address");
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // Opaque host: kept as written, only the forbidden characters are refused.
        for (char c : input) {
            if (c != '%' && isForbiddenHostCodePoint(c)) {
                throw UrlParseError("invalid domain character");
            }
        }
        return std::string(input);
    }
    // Decoding comes before conversion and the character check, so "%2F" in a host is refused as
    // '/'.
    const std::string ascii = domainToAscii(percentDecode(input));
    if (ascii.empty()) throw UrlParseError("empty host");
    if (std::any_of(ascii.begin(), ascii.end(), isForbiddenDomainCodePoint)) {
        throw UrlParseError("invalid domain character");
    }
    if (endsInANumber(ascii)) return parseIpv4(ascii);
    return ascii;
}

// ---- path ----

bool isSingleDot(std::string_view s) { return s == "." || asciiLowered(s) == "%2e"; }
// Case-insensitive, so "%2E%2e" and ".%2E" both count as "..".
bool isDoubleDot(std::string_view s) {
    const std::string l = asciiLowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Percent-encodes with the path encode set and spells encoded dot segments plainly.
std::string preparePath(std::string_view path, bool special) {
    std::string out;
    std::size_t start = 0;
    // The <= bound lets a trailing slash produce a final empty segment, so "a/" keeps its slash;
    // an empty path is one empty segment and yields "", e.g. "x/%2e%2E/y" becomes "x/../y".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (isDoubleDot(segment)) {
            out += "..";
        } else if (isSingleDot(segment)) {
            out += ".";
        } else {
            for (char c : segment) {
                const auto u = static_cast<unsigned char>(c);
                // The path encode set: controls, space, bytes above 0x7E and the listed
                // punctuation; '%' is kept, so existing escapes survive.
                const bool encode = u < 0x20 || u > 0x7E || c == ' ' || c == '"' || c == '#' ||
                                    c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                                    c == '}' || c == '^';
                if (encode) {
                    out += fmt::format("%{:02X}", u);
                } else {
                    out.push_back(c);
                }
            }
        }
        if (end == path.size()) break;
        out.push_back('/');
        start = end + 1;
    }
    if (special && (out.empty() || out.front() != '/')) out.insert(out.begin(), '/');
    return out;
}

// Percent-encodes bytes outside printable ASCII and the characters in `extra`.
std::string percentEncode(std::string_view s, std::string_view extra) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // u < 0x21 covers the space and all C0 controls; '%' is not encoded unless listed in
        // extra.
        if (u < 0x21 || u > 0x7E || extra.find(c) != std::string_view::npos) {
            out += fmt::format("%{:02X}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Dot-segment removal as libcurl does it, which matches the standard once the encoded dots
// are spelled out.
std::string resolveDotSegments(const std::string& path) {
    // The handle is owned by a unique_ptr so it is freed on every throw below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) throw std::bad_alloc();
    // A host under the reserved .invalid name gives libcurl a whole URL to parse; only the path
    // part is read back.
    const std::string text = "https://path.invalid" + path;
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) throw UrlParseError(curl_url_strerror(rc));
    char* raw = nullptr;
    const CURLUcode got = curl_url_get(url.get(), CURLUPART_PATH, &raw, 0);
    if (got != CURLUE_OK || !raw) throw UrlParseError(curl_url_strerror(got));
    std::string resolved(raw);
    // The string from curl_url_get belongs to libcurl and is released with curl_free once copied.
    curl_free(raw);
    return resolved;
}

}  // namespace

// Only absolute URLs are accepted: without a base there is nothing to resolve a relative one
// against.
ParsedUrl parse_url(std::string_view original) {
    const std::string input = preprocess(original);
    std::string_view rest(input);

    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t colon = 0;
    if (!rest.empty() && isAsciiAlpha(rest[0])) {
        colon = 1;
        while (colon < rest.size() &&
               (isAsciiAlpha(rest[colon]) || isAsciiDigit(rest[colon]) || rest[colon] == '+' ||
                rest[colon] == '-' || rest[colon] == '.')) {
            ++colon;
        }
    }
    if (colon == 0 || colon >= rest.size() || rest[colon] != ':') {
        throw UrlParseError("relative URL without a base");
    }
    ParsedUrl url;
    url.scheme = asciiLowered(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    const bool special = isSpecial(url.scheme);
    // Backslash counts as a slash only for special schemes, in the authority and the path alike.
    auto isSlash = [special](char c) { return c == '/' || (special && c == '\\'); };

    // Fragment and query come off first; neither is looked into.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut at the first '#', so a later '#' stays in the fragment, and '?' after '#' belongs to
        // it as well because the query is searched for only in what remains.
        url.fragment = percentEncode(rest.substr(hash + 1), "\"<>`");
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        // Special schemes also encode the apostrophe in the query.
        url.query = percentEncode(rest.substr(q + 1), special ? "\"#<>'" : "\"#<>");
        rest = rest.substr(0, q);
    }

    bool hasAuthority = false;
    if (special && url.scheme != "file") {
        // Special schemes take an authority after any number of slashes, even none.
        while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
        hasAuthority = true;
    } else if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
        rest.remove_prefix(2);
        hasAuthority = true;
    }

    if (hasAuthority) {
        std::size_t end = 0;
        while (end < rest.size() && !isSlash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // rfind takes the last '@', so an '@' inside a password does not cut the credentials
        // short.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);  // credentials are not looked at
        }
        // A colon outside brackets starts the port.
        std::string_view hostText = authority;
        std::optional<std::string_view> portText;
        bool inBrackets = false;
        // Tracking brackets keeps the colons of an IPv6 literal from being read as the port
        // separator.
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') inBrackets = true;
            if (authority[i] == ']') inBrackets = false;
            if (authority[i] == ':' && !inBrackets) {
                hostText = authority.substr(0, i);
                portText = authority.substr(i + 1);
                break;
            }
        }
        if (hostText.empty()) {
            if (special && url.scheme != "file") throw UrlParseError("empty host");
            url.host = std::string();
        } else {
            url.host = parseHost(hostText, special);
        }
        if (portText && !portText->empty()) {
            if (!std::all_of(portText->begin(), portText->end(), isAsciiDigit)) {
                throw UrlParseError("invalid port number");
            }
            std::uint32_t port = 0;
            for (char c : *portText) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so the value never passes 655359 and cannot overflow;
                // leading zeros are allowed, e.g. "0080".
                if (port > 65535) throw UrlParseError("invalid port number");
            }
            if (static_cast<int>(port) != defaultPort(url.scheme)) {
                url.port = static_cast<std::uint16_t>(port);
            }
        }
    }

    std::string path(rest);
    if (special) std::replace(path.begin(), path.end(), '\\', '/');
    path = preparePath(path, special);
    // Dot segments are resolved only for a special URL with a host, an empty file host included;
    // other paths keep "." and ".." as written.
    url.path = (special && url.host) ? resolveDotSegments(path) : path;
    return url;
}

}  // namespace quorvale::core
