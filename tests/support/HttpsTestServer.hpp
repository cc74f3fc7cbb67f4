#pragma once
// A loopback HTTPS server for tests (tests/support/https_server.py), with a certificate made
// for the run that names the given hosts. Clients reach it through libcurl "connect to"
// entries for those hosts on port 443 and trust it through caFile(), so host names, TLS and
// redirects behave as against the real hosts while nothing leaves the machine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace parlowen::testsupport {

// Starts a program found on PATH; returns its process id.
inline pid_t spawnProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// Runs a program to its end; throws unless it exits with status 0.
inline void runProgram(const std::vector<std::string>& args) {
    const pid_t pid = spawnProgram(args);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
}

// One answer of the server; see https_server.py for the meaning of each field.
struct Route {
    int status = 200;
    std::string file;      // body from this file; empty body when empty
    std::string location;  // Location header when not empty
    enum class Length { Exact, None, Declared } length = Length::Exact;
    long long declaredLength = 0;
    long long truncate = -1;  // bytes sent before the connection drops; -1 sends everything
    long long chunk = 0;      // write size; 0 keeps the server's default
};

class HttpsTestServer {
  public:
    // Starts the server in `workDir` (created when missing) with a certificate for `hosts`.
    HttpsTestServer(const std::filesystem::path& workDir, const std::vector<std::string>& hosts)
        : dir_(workDir), hosts_(hosts) {
        std::filesystem::create_directories(dir_);
        std::string names;
        for (const std::string& host : hosts_) names += (names.empty() ? "DNS:" : ",DNS:") + host;
        runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=parlowen-test", "-addext", "subjectAltName=" + names, "-keyout",
                    (dir_ / "key.pem").string(), "-out", caFile()});
        setRoutes({});
        const std::filesystem::path portFile = dir_ / "port";
        pid_ = spawnProgram({PARLOWEN_TEST_PYTHON,
                             std::string(PARLOWEN_TEST_SUPPORT_DIR) + "/https_server.py", "--cert",
                             caFile(), "--key", (dir_ / "key.pem").string(), "--routes",
                             (dir_ / "routes.json").string(), "--port-file", portFile.string(),
                             "--log", (dir_ / "requests.log").string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(portFile)) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("test HTTPS server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream(portFile) >> port_;
    }
    ~HttpsTestServer() { stop(); }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }
    std::string caFile() const { return (dir_ / "cert.pem").string(); }

    // libcurl CURLOPT_CONNECT_TO entries sending each host's port 443 to this server.
    std::vector<std::string> connectTo() const {
        std::vector<std::string> entries;
        for (const std::string& host : hosts_) {
            if (host.find('*') == std::string::npos) {
                entries.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
            }
        }
        return entries;
    }

    // Replaces every answer; keys are "host/path".
    void setRoutes(const std::map<std::string, Route>& routes) {
        std::ostringstream json;
        json << "{";
        bool first = true;
        for (const auto& [key, r] : routes) {
            json << (first ? "" : ",") << quote(key) << ":{\"status\":" << r.status;
            if (!r.file.empty()) json << ",\"file\":" << quote(r.file);
            if (!r.location.empty()) json << ",\"location\":" << quote(r.location);
            if (r.length == Route::Length::None) json << ",\"content_length\":false";
            if (r.length == Route::Length::Declared) {
                json << ",\"content_length\":" << r.declaredLength;
            }
            if (r.truncate >= 0) json << ",\"truncate\":" << r.truncate;
            if (r.chunk > 0) json << ",\"chunk\":" << r.chunk;
            json << "}";
            first = false;
        }
        json << "}";
        const std::filesystem::path temporary = dir_ / "routes.json.tmp";
        std::ofstream(temporary) << json.str();
        std::filesystem::rename(temporary, dir_ / "routes.json");
    }

    // Every request so far, as "host/path", oldest first.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream log(dir_ / "requests.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }

  private:
    static std::string quote(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    std::vector<std::string> hosts_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace parlowen::testsupport
