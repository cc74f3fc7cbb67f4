#pragma once
// The process side shared by the loopback HTTPS test servers: a certificate made for the run
// that names the given hosts (names or IP addresses), and one of the Python servers in
// tests/support (which serve through loopback_tls.py) started on it, waited for and stopped.
// Each server's routes and request log live in its work folder as routes.json and
// requests.log.
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.hpp"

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

class LoopbackTlsServer {
  public:
    // Makes the certificate for `hosts` in `workDir` (created when missing); start() runs the
    // server, so the owner can write its first routes file in between.
    LoopbackTlsServer(const std::filesystem::path& workDir, std::vector<std::string> hosts)
        : dir_(workDir), hosts_(std::move(hosts)) {
        std::filesystem::create_directories(dir_);
        std::string names;
        for (const std::string& host : hosts_) {
            // An address is named as one: a certificate's DNS entry never matches it.
            unsigned char address[16];
            const bool ip = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                            inet_pton(AF_INET6, host.c_str(), address) == 1;
            names += std::string(names.empty() ? "" : ",") + (ip ? "IP:" : "DNS:") + host;
        }
        runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=parlowen-test", "-addext", "subjectAltName=" + names, "-keyout", keyFile(),
                    "-out", caFile()});
    }
    ~LoopbackTlsServer() { stop(); }
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    // Runs `script` (a file in tests/support) and waits until it accepts connections; `what`
    // names the server in the error when it does not come up.
    void start(const std::string& script, const std::string& what) {
        const std::filesystem::path portFile = dir_ / "port";
        pid_ = spawnProgram({::testsupport::pythonProgram(),
                             std::string(::testsupport::supportDir()) + "/" + script, "--cert",
                             caFile(), "--key", keyFile(), "--routes", routesFile().string(),
                             "--port-file", portFile.string(), "--log", logFile().string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(portFile)) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error(what + " did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(portFile) >> port_;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int port() const { return port_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string caFile() const { return (dir_ / "cert.pem").string(); }
    std::string keyFile() const { return (dir_ / "key.pem").string(); }
    std::filesystem::path routesFile() const { return dir_ / "routes.json"; }
    std::filesystem::path logFile() const { return dir_ / "requests.log"; }

    // Replaces the routes file in one step, so the server never reads half of it.
    void writeRoutes(const std::string& json) const {
        const std::filesystem::path temporary = dir_ / "routes.json.tmp";
        std::ofstream(temporary) << json;
        std::filesystem::rename(temporary, routesFile());
    }

  private:
    std::filesystem::path dir_;
    std::vector<std::string> hosts_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace parlowen::testsupport
