#pragma once
// Inside platform_net only: a read address together with libcurl's parsed form of it, which
// the transfer is given as it is, so the address checked is the address fetched.
#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "net/Url.hpp"

namespace platform::net::detail {

struct UrlHandleDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct ParsedFetchAddress {
    FetchAddress address;
    UrlHandle handle;
};

// readFetchAddress, keeping the handle it read.
ParsedFetchAddress parseFetchAddress(std::string_view url);

}  // namespace platform::net::detail
