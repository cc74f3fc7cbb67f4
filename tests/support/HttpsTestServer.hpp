#pragma once
// A loopback HTTPS server for tests (tests/support/https_server.py), with a certificate made
// for the run that names the given hosts. Clients reach it through libcurl "connect to"
// entries for those hosts on port 443 and trust it through caFile(), so host names, TLS and
// redirects behave as against the real hosts while nothing leaves the machine.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackTlsServer.hpp"

namespace parlowen::testsupport {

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
        : server_(workDir, hosts) {
        setRoutes({});
        server_.start("https_server.py", "test HTTPS server");
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return server_.port(); }
    std::string caFile() const { return server_.caFile(); }

    // libcurl CURLOPT_CONNECT_TO entries sending each host's port 443 to this server.
    std::vector<std::string> connectTo() const {
        std::vector<std::string> entries;
        for (const std::string& host : server_.hosts()) {
            if (host.find('*') == std::string::npos) {
                entries.push_back(host + ":443:127.0.0.1:" + std::to_string(server_.port()));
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
        server_.writeRoutes(json.str());
    }

    // Every request so far, as "host/path", oldest first.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream log(server_.logFile());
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

    LoopbackTlsServer server_;
};

}  // namespace parlowen::testsupport
