#pragma once
// Fetches one file from an address and keeps it at a fixed place on disk, for single resource
// files that are not part of a model repository; or fetches a small resource into memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpClient.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class AssetDownloader {
  public:
    // How the bytes reach the destination.
    struct TransferMode {
        enum class Kind { data, file };
        using Writer = std::function<void(const std::vector<std::uint8_t>& data,
                                          const std::filesystem::path& destination)>;
        using Mover = std::function<void(const std::filesystem::path& temporary,
                                         const std::filesystem::path& destination)>;

        // The body in memory, handed to the writer.
        static TransferMode data(Writer writer = defaultWriter);
        // The body streamed to a temporary file beside the destination, handed to the mover.
        static TransferMode file(Mover mover = defaultMover);

        // Writes through a temporary file and a rename: the destination is never partial.
        static void defaultWriter(const std::vector<std::uint8_t>& data,
                                  const std::filesystem::path& destination);
        // Replaces the destination in one rename: a failed move leaves the old file in place.
        static void defaultMover(const std::filesystem::path& temporary,
                                 const std::filesystem::path& destination);

        Kind kind = Kind::data;
        Writer writer;
        Mover mover;
    };

    struct Descriptor {
        std::string description;
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode = TransferMode::data();
        // The most bytes the body may have; a larger one (by Content-Length or by counting) is
        // refused before anything is written.
        std::optional<std::uint64_t> byteLimit;
    };

    class Error : public std::runtime_error {
      public:
        enum class Kind { invalidResponse, tooLarge };
        // "Unexpected response (status " + code + ") while downloading " + description.
        static Error invalidResponse(std::string description, int statusCode);
        // description + " is larger than " + limit + " bytes".
        static Error tooLarge(std::string description, std::uint64_t byteLimit);
        Kind kind() const noexcept { return kind_; }
        const std::string& description() const noexcept { return description_; }
        // The response's status; 200 for tooLarge.
        int statusCode() const noexcept { return statusCode_; }
        std::uint64_t byteLimit() const noexcept { return byteLimit_; }

      private:
        Error(Kind kind, std::string message, std::string description, int statusCode,
              std::uint64_t byteLimit);
        Kind kind_;
        std::string description_;
        int statusCode_;
        std::uint64_t byteLimit_;
    };

    // The cached file, fetched first unless skipIfExists finds one.
    static std::filesystem::path ensure(const Descriptor& descriptor,
                                        platform::net::HttpClient& session, const AppLogger& logger,
                                        std::stop_token stop = {});
    // The body in memory; with `byteLimit`, a larger body fails with Error::tooLarge.
    static std::vector<std::uint8_t> fetchData(const std::string& url, std::string_view description,
                                               platform::net::HttpClient& session,
                                               const AppLogger& logger, std::stop_token stop = {},
                                               std::optional<std::uint64_t> byteLimit = {});
};

}  // namespace sonaveil
