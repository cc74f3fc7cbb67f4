#pragma once
// A private data folder holding a synthetic Parakeet v3 model set, and a recording that set
// reads as "hello world".
#include "asr/support/SyntheticParakeet.hpp"
#include "sonaveil/asr/AsrModelVersion.hpp"
#include "sonaveil/asr/AsrModels.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.hpp"

namespace parlowen::testing {

inline constexpr const char* kParakeetText = "hello world";

// Points the user's folders at a temporary one, and the model hub at a closed loopback port so
// that nothing can reach the network; restores the environment afterwards.
class PrivateUserFolders {
  public:
    PrivateUserFolders() {
        set("XDG_DATA_HOME", (dir_.path() / "data").string());
        set("HOME", (dir_.path() / "home").string());
        set("REGISTRY_URL", "https://127.0.0.1:9");
        set("MODEL_REGISTRY_URL", "https://127.0.0.1:9");
        unset("https_proxy");
        unset("http_proxy");
        std::filesystem::create_directories(dir_.path() / "data");
        std::filesystem::create_directories(dir_.path() / "home");
    }
    ~PrivateUserFolders() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    PrivateUserFolders(const PrivateUserFolders&) = delete;
    PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    void remember(const char* name) {
        const char* value = ::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }

    ::testsupport::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes the synthetic v3 set into the folder the library looks in and returns that folder.
inline std::filesystem::path installParakeetModelSet(const std::filesystem::path& scratch) {
    const auto target = sonaveil::AsrModels::defaultCacheDirectory(sonaveil::AsrModelVersion::v3);
    const auto written = sonaveil::test::writeV3ModelSet(
        scratch / "parakeet-staging", R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world"})");
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::remove_all(target);
    std::filesystem::rename(written, target);
    return target;
}

// Makes the encoder of an installed set a sound program with an operation no runtime here
// has: the folder is complete, but cannot run.
inline void makeEncoderUnsupported(const std::filesystem::path& modelSet) {
    const auto program = modelSet / "Encoder.mlmodelc" / "model.mil";
    std::stringstream text;
    text << std::ifstream(program).rdbuf();
    std::string mil = text.str();
    const std::string op = "= matmul(";
    const auto at = mil.find(op);
    if (at == std::string::npos) throw std::runtime_error("encoder program without matmul");
    mil.replace(at, op.size(), "= holographic_matmul(");
    std::ofstream(program, std::ios::trunc) << mil;
}

// Three seconds the synthetic set reads as "hello world".
inline std::vector<float> parakeetRecording() {
    using sonaveil::test::Frame;
    const std::map<int, Frame> words = {
        {2, {5, 1, 0.9f, {}, {}}}, {3, {6, 2, 0.8f, {}, {}}}, {10, {7, 1, 1.0f, {}, {}}}};
    constexpr std::size_t samples = 48000;
    return sonaveil::test::recording(
        sonaveil::test::blankFrames(static_cast<int>((samples + 1279) / 1280), 8192, words),
        samples);
}

}  // namespace parlowen::testing
