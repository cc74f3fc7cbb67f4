#pragma once
// A loopback model hub for tests (tests/support/hub_server.py) and the pieces every hub test
// shares: a fake repository served from it, a recording system log and a fixture that points
// the hub client at the server with a temporary sandbox folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LoopbackTlsServer.hpp"
#include "TempDir.hpp"
#include "net/HttpClient.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/SystemLog.hpp"

namespace hubtest {

namespace fs = std::filesystem;

struct Route {
    int status = 200;
    std::string body;
    std::string location;
    bool contentLength = true;
    long long truncate = -1;
};

struct Request {
    std::string key;
    std::optional<std::string> authorization;
    std::string userAgent;
};

class HubServer {
  public:
    HubServer(const fs::path& dir, std::vector<std::string> hosts)
        : dir_(dir), server_(dir, std::move(hosts)) {
        fs::create_directories(dir_ / "bodies");
        flush();
        server_.start("hub_server.py", "test hub server");
    }
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    std::string caFile() const { return server_.caFile(); }
    // The port it listens on at 127.0.0.1.
    int port() const { return server_.port(); }

    // A client that reaches every host of this server on port 443 and trusts its certificate.
    // Names in `resolved` resolve to 127.0.0.1 besides, as a name server could make any name
    // do: at the server's own port, they reach it as the local machine, not as a public host.
    std::shared_ptr<platform::net::HttpClient> client(
        const std::vector<std::string>& resolved = {}) const {
        platform::net::ClientOptions options;
        for (const std::string& host : server_.hosts()) {
            options.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(server_.port()));
        }
        for (const std::string& name : resolved) {
            options.resolve.push_back(name + ":" + std::to_string(server_.port()) + ":127.0.0.1");
        }
        options.caFile = caFile();
        options.userAgent = "sonaveil";
        return platform::net::HttpClient::create(options);
    }

    // Sets or replaces one answer; key is "host/path".
    void route(const std::string& key, const Route& route) {
        // A replaced body's file stays until the folder goes: a request being answered may
        // still read it.
        Served served{route, {}};
        if (!route.body.empty()) {  // written once here, not again as other routes are added
            served.file = dir_ / "bodies" / std::to_string(nextBody_++);
            std::ofstream(served.file, std::ios::binary) << route.body;
            served.route.body.clear();
        }
        routes_[key] = std::move(served);
        flush();
    }
    void remove(const std::string& key) {
        routes_.erase(key);
        flush();
    }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::ifstream log(server_.logFile());
        for (std::string line; std::getline(log, line);) {
            const auto j = nlohmann::json::parse(line);
            Request r;
            r.key = j["key"].get<std::string>();
            if (j["authorization"].is_string()) r.authorization = j["authorization"];
            if (j["user_agent"].is_string()) r.userAgent = j["user_agent"];
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> requestKeys() const {
        std::vector<std::string> keys;
        for (const Request& r : requests()) keys.push_back(r.key);
        return keys;
    }
    void clearRequests() { fs::remove(server_.logFile()); }
    // How many requests asked for key ("host/path").
    std::size_t requestCount(const std::string& key) const {
        const auto keys = requestKeys();
        return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), key));
    }

  private:
    struct Served {
        Route route;    // its body is in `file`
        fs::path file;  // empty: no body
    };

    void flush() {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [key, served] : routes_) {
            const Route& r = served.route;
            nlohmann::json answer = {{"status", r.status}};
            if (!served.file.empty()) answer["file"] = served.file.string();
            if (!r.location.empty()) answer["location"] = r.location;
            if (!r.contentLength) answer["content_length"] = false;
            if (r.truncate >= 0) answer["truncate"] = r.truncate;
            json[key] = answer;
        }
        server_.writeRoutes(json.dump());
    }

    fs::path dir_;
    parlowen::testsupport::LoopbackTlsServer server_;
    std::map<std::string, Served> routes_;
    std::uint64_t nextBody_ = 0;
};

// A repository as the hub serves it: files by path, listed folder by folder.
class FakeRepo {
  public:
    explicit FakeRepo(std::string remotePath) : remote_(std::move(remotePath)) {}

    FakeRepo& file(const std::string& path, const std::string& content) {
        files_[path] = content;
        return *this;
    }
    // Every file of a folder on disk, under `prefix`.
    FakeRepo& folder(const std::string& prefix, const fs::path& source) {
        for (const auto& e : fs::recursive_directory_iterator(source)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            file(prefix + "/" + fs::relative(e.path(), source).generic_string(), content);
        }
        return *this;
    }

    // Every file and folder of a model set on disk, at the repository's root.
    FakeRepo& contents(const fs::path& source) {
        for (const auto& entry : fs::directory_iterator(source)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory()) {
                folder(name, entry.path());
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                file(name, std::string((std::istreambuf_iterator<char>(in)), {}));
            }
        }
        return *this;
    }

    static std::string listingKey(const std::string& remote, const std::string& folder) {
        return "hub.test/api/models/" + remote +
               (folder.empty() ? "/tree/main" : "/tree/main/" + folder);
    }
    static std::string fileKey(const std::string& remote, const std::string& path) {
        return "hub.test/" + remote + "/resolve/main/" + path;
    }
    std::string listingKey(const std::string& folder) const { return listingKey(remote_, folder); }
    std::string fileKey(const std::string& path) const { return fileKey(remote_, path); }

    // Listing and file routes for every folder and file.
    void publish(HubServer& server) const {
        std::map<std::string, nlohmann::json> listings;
        listings[""] = nlohmann::json::array();
        for (const auto& [path, content] : files_) {
            std::string parent;
            std::string rest = path;
            for (std::size_t slash = rest.find('/'); slash != std::string::npos;
                 slash = rest.find('/', slash + 1)) {
                const std::string dir = rest.substr(0, slash);
                if (!listings.contains(dir)) {
                    listings[dir] = nlohmann::json::array();
                    listings[parent].push_back({{"type", "directory"}, {"path", dir}});
                }
                parent = dir;
            }
            listings[parent].push_back(
                {{"type", "file"}, {"path", path}, {"size", content.size()}});
            server.route(fileKey(path), {200, content});
        }
        for (const auto& [folder, listing] : listings) {
            server.route(listingKey(folder), {200, listing.dump()});
        }
    }

    const std::map<std::string, std::string>& files() const { return files_; }

  private:
    std::string remote_;
    std::map<std::string, std::string> files_;
};

struct LogRecord {
    sonaveil::SystemLogType type;
    std::string category;
    std::string message;
};

// Installed for the whole test program, so loggers made once per process record here.
class RecordingLog : public sonaveil::SystemLog {
  public:
    static std::shared_ptr<RecordingLog> shared() {
        static const auto instance = [] {
            auto log = std::make_shared<RecordingLog>();
            sonaveil::SystemLog::install(log);
            return log;
        }();
        return instance;
    }
    bool isEnabled(sonaveil::SystemLogType) const override { return true; }
    void write(std::string_view, std::string_view category, sonaveil::SystemLogType type,
               std::string_view message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({type, std::string(category), std::string(message)});
    }
    std::vector<std::string> messages(std::string_view category) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const LogRecord& r : records_) {
            if (r.category == category) out.push_back(r.message);
        }
        return out;
    }
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Every entry under `root` with its size (-1 for folders, -2 for links), except `skip`.
inline std::map<std::string, long long> snapshot(const fs::path& root, const fs::path& skip = {}) {
    std::map<std::string, long long> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        out[fs::relative(it->path(), root).string()] =
            fs::is_symlink(status)     ? -2
            : fs::is_directory(status) ? -1
                                       : static_cast<long long>(fs::file_size(it->path()));
    }
    return out;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Points the hub client at a fresh loopback hub ("hub.test", with a mirror "cdn.test") and
// gives each test a sandbox: models under sandbox/models, and sandbox/outside, which no test
// may change.
class HubFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = RecordingLog::shared();
        log_->clear();
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                                 "REGISTRY_URL", "MODEL_REGISTRY_URL"}) {
            ::unsetenv(name);
        }
        // The local machine's names, a name of one label and a name that resolves to the local
        // machine (mirror.test, see HubServer::client) are served too, so that a request that
        // reached them would get an answer.
        server_ = std::make_unique<HubServer>(
            sandbox_.path() / "server",
            std::vector<std::string>{"hub.test", "cdn.test", "localhost", "127.0.0.1", "intranet",
                                     "localhost.localdomain", "mirror.test"});
        sonaveil::DownloadUtils::setSharedSessionForTesting(server_->client());
        sonaveil::ModelRegistry::setBaseURL("https://hub.test");
        writeFile(outside() / "keep.txt", "keep");
        outsideBefore_ = snapshot(outside());
    }
    void TearDown() override {
        EXPECT_EQ(snapshot(outside()), outsideBefore_) << "a file outside the models was touched";
        sonaveil::DownloadUtils::setSharedSessionForTesting(nullptr);
        sonaveil::ModelRegistry::clearBaseURLOverrideForTesting();
        server_.reset();
    }

    fs::path models() const { return sandbox_.path() / "models"; }
    fs::path outside() const { return sandbox_.path() / "outside"; }
    HubServer& server() { return *server_; }
    RecordingLog& log() { return *log_; }

    testsupport::TempDir sandbox_;
    std::unique_ptr<HubServer> server_;
    std::shared_ptr<RecordingLog> log_;
    std::map<std::string, long long> outsideBefore_;
};

}  // namespace hubtest
