#pragma once
// A loopback stand-in for the Whisper model host: the catalogue's "ggml-base.bin" and its
// encoder archive served over HTTPS from this machine, and core downloaders that reach it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.hpp"
#include "TempDir.hpp"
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
        testsupport::runProgram(
            {::testsupport::pythonProgram(), std::string(::testsupport::supportDir()) + "/make_zip.py",
             archive.string(), "deflate:file:5000:" + encoder + "/weights/weight.bin",
             "store:file:10:" + encoder + "/model.mil"});
        server_.setRoutes({{std::string(repo) + baseModel, {.file = modelFile.string()}},
                           {std::string(repo) + encoder + ".zip", {.file = archive.string()}}});
    }
    // Serves `bytes` (at least 4) of a repeating pattern as "ggml-base.bin".
    std::filesystem::path serveBase(std::size_t bytes) {
        const auto file = dir_.path() / "ggml-base.bin";
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
        block.replace(0, 4, "lmgg");  // starts like a ggml model, or it does not count
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        out.close();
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
