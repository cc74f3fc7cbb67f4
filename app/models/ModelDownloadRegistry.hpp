#pragma once
// The model transfers of the whole process, one per model: a second request for a model that
// is already being fetched joins the running transfer, sees its progress and its end, instead
// of starting another one beside it. GUI thread only; the transfers run on the shared pool.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace parlowen {

class ModelDownloadRegistry {
  public:
    // The transfer itself, run off the GUI thread. `progress` may be called from any thread
    // with the completed fraction; the transfer ends by returning or throwing, and should end
    // early with any exception once `stop` is requested.
    using Progress = std::function<void(double fraction)>;
    using Work = std::function<void(const Progress& progress, std::stop_token stop)>;

    struct Observer {
        std::function<void(double fraction)> onProgress;
        // Null on success, else the failure.
        std::function<void(const std::exception_ptr& error)> onEnd;
    };

    // One caller's place in a transfer. Dropping it stops the observing only: the transfer
    // runs on for the others, or to its end. cancel() withdraws the request, and the transfer
    // stops when nobody else waits for it.
    class Ticket {
      public:
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        void cancel();

      private:
        friend class ModelDownloadRegistry;
        Ticket(ModelDownloadRegistry* registry, std::string key, std::uint64_t id)
            : registry_(registry), key_(std::move(key)), id_(id) {}
        ModelDownloadRegistry* registry_;
        std::string key_;
        std::uint64_t id_;
    };

    ModelDownloadRegistry() = default;
    ModelDownloadRegistry(const ModelDownloadRegistry&) = delete;
    ModelDownloadRegistry& operator=(const ModelDownloadRegistry&) = delete;
    ~ModelDownloadRegistry();

    static ModelDownloadRegistry& shared();

    // Joins the transfer of `key` ("whisper:ggml-base.bin"), starting it with `work` when none
    // runs. A joiner hears the last progress at once.
    std::unique_ptr<Ticket> join(const std::string& key, Work work, Observer observer);
    bool isRunning(const std::string& key) const { return entries_.count(key) != 0; }

  private:
    struct Entry;
    void start(const std::string& key, const std::shared_ptr<Entry>& entry);
    void finish(const std::string& key, const std::shared_ptr<Entry>& entry,
                const std::exception_ptr& error);
    void leave(const std::string& key, std::uint64_t id, bool withdraw);

    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::uint64_t nextId_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace parlowen
