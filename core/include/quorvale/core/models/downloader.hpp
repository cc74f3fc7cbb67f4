#pragma once
// The models folder: which catalogue models are on disk, and fetching and removing them.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "quorvale/core/models/config.hpp"
#include "quorvale/core/sync.hpp"
#include "quorvale/core/types.hpp"

namespace platform::net {
class HttpClient;
}

namespace quorvale::core {

class ModelDownloader : public std::enable_shared_from_this<ModelDownloader> {
  public:
    // Uses (creating when missing) the absolute folder models_dir.
    static std::shared_ptr<ModelDownloader> create(const std::string& models_dir);

    // Tests only: where the catalogue's hosts are reached and which CA signs them. The address
    // policy, TLS checks and redirect checks stay in force.
    struct TestNetwork {
        std::vector<std::string> connectTo;  // "host:port:connect-host:connect-port"
        std::string caFile;
    };
    static std::shared_ptr<ModelDownloader> createForTesting(const std::string& models_dir,
                                                             const TestNetwork& network);

    ModelDownloader(const ModelDownloader&) = delete;
    ModelDownloader& operator=(const ModelDownloader&) = delete;
    ~ModelDownloader();

    // `name` is always a catalogue filename; anything else is ModelNotFound.
    void delete_model(const std::string& name);
    // Blocks until the model file is in place; returns its path. A model counts as downloaded
    // when its file is there and passes check_whisper_model_file; a downloaded file that fails
    // it is refused and not kept. No Core ML encoder is fetched.
    // Progress and completion reach `callback` on the calling thread before this returns.
    // A stop request ends the transfer with Cancelled, leaving no partial file behind.
    std::string download_model(const std::string& name,
                               std::shared_ptr<DownloadProgressCallback> callback,
                               std::stop_token stop = {});
    std::vector<ModelInfoWithStatus> get_available_models();
    bool has_any_transcription_model();
    bool is_model_downloaded(const std::string& name);
    std::vector<std::string> list_downloaded_models();

  private:
    struct Private {};
    static std::shared_ptr<ModelDownloader> make(const std::string& models_dir,
                                                 const TestNetwork* network);

  public:
    ModelDownloader(Private, std::string models_dir,
                    std::shared_ptr<platform::net::HttpClient> client);

  private:
    std::string models_dir_;
    std::shared_ptr<platform::net::HttpClient> client_;
    PoisonMutex mutex_;
};

}  // namespace quorvale::core
