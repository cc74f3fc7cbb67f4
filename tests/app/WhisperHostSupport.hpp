#pragma once
// A loopback stand-in for the Whisper model host: the catalogue's "ggml-base.bin" and its
// encoder archive served over HTTPS from this machine, and core downloaders that reach it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.hpp"
#include "TempDir.hpp"
#include "TestModels.hpp"
#include "TestPaths.hpp"
#include "quorvale/core/models/downloader.hpp"

namespace parlowen::testing {

class LoopbackWhisperHost {
  public:
    static constexpr const char* baseModel = "ggml-base.bin";
    static constexpr const char* repo = "huggingface.co/ggerganov/whisper.cpp/resolve/main/";

    LoopbackWhisperHost()
        : server_(dir_.path() / "server",
                  {"huggingface.co", "*.huggingface.co", "cdn-lfs.huggingface.co"}) {}

    // Serves `modelFile` as "ggml-base.bin", with a small encoder archive beside it.
    void serveBase(const std::filesystem::path& modelFile) {
        const auto archive = dir_.path() / "encoder.zip";
        const std::string encoder = "ggml-base-encoder.mlmodelc";
        testsupport::runProgram({::testsupport::pythonProgram(),
                                 std::string(::testsupport::supportDir()) + "/make_zip.py",
                                 archive.string(),
                                 "deflate:file:5000:" + encoder + "/weights/weight.bin",
                                 "store:file:10:" + encoder + "/model.mil"});
        server_.setRoutes({{std::string(repo) + baseModel, {.file = modelFile.string()}},
                           {std::string(repo) + encoder + ".zip", {.file = archive.string()}}});
    }
    // Serves a sound tiny model of at least `bytes` bytes as "ggml-base.bin" (only a file that
    // passes the model check counts as downloaded).
    std::filesystem::path serveBase(std::size_t bytes) {
        const auto file =
            parlowen::testsupport::makeTinyWhisperModelOfSize(dir_.path(), bytes, "ggml-base.bin");
        serveBase(file);
        return file;
    }

    // A downloader for `modelsDir` that reaches this host and trusts its certificate.
    std::shared_ptr<quorvale::core::ModelDownloader> downloader(
        const std::filesystem::path& modelsDir) const {
        return quorvale::core::ModelDownloader::createForTesting(
            modelsDir.string(), {server_.connectTo(), server_.caFile()});
    }

    // Requests so far, as "host/path".
    std::vector<std::string> requests() const { return server_.requests(); }

  private:
    ::testsupport::TempDir dir_;
    testsupport::HttpsTestServer server_;
};

}  // namespace parlowen::testing
