#pragma once
// Fetches one file from an address and keeps it at a fixed place on disk, for single resource
// files that are not part of a model repository; or fetches a small resource into memory.
#include <cstdint>
#include <filesystem>
#include <functional>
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
    };

    // "Unexpected response (status " + code + ") while downloading " + description.
    class Error : public std::runtime_error {
      public:
        enum class Kind { invalidResponse };
        static Error invalidResponse(std::string description, int statusCode);
        Kind kind() const noexcept { return Kind::invalidResponse; }
        const std::string& description() const noexcept { return description_; }
        int statusCode() const noexcept { return statusCode_; }

      private:
        Error(std::string description, int statusCode);
        std::string description_;
        int statusCode_;
    };

    // The cached file, fetched first unless skipIfExists finds one.
    static std::filesystem::path ensure(const Descriptor& descriptor,
                                        platform::net::HttpClient& session, const AppLogger& logger,
                                        std::stop_token stop = {});
    static std::vector<std::uint8_t> fetchData(const std::string& url, std::string_view description,
                                               platform::net::HttpClient& session,
                                               const AppLogger& logger, std::stop_token stop = {});
};

}  // namespace sonaveil
