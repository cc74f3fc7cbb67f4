#pragma once
// The download address policy as the downloader applies it to each request of a transfer.
#include "net/Url.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core {

// The policy's error for an address the transfer layer cannot take.
CoreError address_refused_error(const platform::net::AddressRefused& refusal);

// validate_download_url for a request's address, judging the host, port and scheme the
// transfer will connect to: `address` as read for the transfer. Throws CoreError
// InvalidArgument.
void validate_fetch_address(const platform::net::FetchAddress& address);

}  // namespace quorvale::core
