// Time to download a 50 MB Whisper model from a loopback HTTPS host, two ways in one run:
//  - through ModelsViewModel: the press of "Download" to the view model's end of the download
//    (the transfer on the shared pool, progress and the end posted to the GUI thread, the
//    catalogue read again);
//  - the core downloader's download_model called directly, with a callback that does nothing.
// The file is deleted before each round. Warm-up first, sides alternated, the median of the
// rounds and the ratio printed (goal: under 1.05). Needs no display.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "TempDir.hpp"
#include "WhisperHostSupport.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace {

using namespace parlowen;
constexpr int kRounds = 15;
constexpr std::size_t kModelBytes = 50'000'000;
const std::string kModel = "ggml-base.bin";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Silent : public quorvale::core::DownloadProgressCallback {
  public:
    void on_progress(quorvale::core::DownloadProgress) override {}
    void on_complete(std::string) override {}
    void on_error(std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testsupport::TempDir dir;
    testing::LoopbackWhisperHost host;
    host.serveBase(kModelBytes);
    const auto modelsDir = dir.path() / "models";
    auto downloader = host.downloader(modelsDir);

    ModelDownloadRegistry registry;
    ModelsViewModelDependencies deps;
    deps.makeDownloader = [&] { return coreModelFiles(downloader); };
    deps.parakeetFolder = dir.path() / "parakeet";
    deps.parakeetComplete = [](const std::filesystem::path&) { return false; };
    deps.registry = &registry;
    ModelsViewModel vm(deps);

    bool failed = false;
    auto viaViewModel = [&] {
        downloader->delete_model(kModel);
        vm.refresh(false);
        QElapsedTimer t;
        t.start();
        vm.downloadModel(kModel);
        while (vm.downloadingModel)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (vm.error || !vm.models.front().is_downloaded) failed = true;
        return ms;
    };
    auto direct = [&] {
        downloader->delete_model(kModel);
        QElapsedTimer t;
        t.start();
        downloader->download_model(kModel, std::make_shared<Silent>());
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    };

    for (int i = 0; i < 2; ++i) {
        viaViewModel();
        direct();
    }
    std::vector<double> a, b;
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2) {
            a.push_back(viaViewModel());
            b.push_back(direct());
        } else {
            b.push_back(direct());
            a.push_back(viaViewModel());
        }
    }
    if (failed) {
        std::fprintf(stderr, "a download through the view model failed: %s\n",
                     vm.error.value_or("model not on disk").c_str());
        return 1;
    }
    const double m = median(a), r = median(b);
    std::printf("%-40s %8.1f ms\n", "50 MB through ModelsViewModel", m);
    std::printf("%-40s %8.1f ms\n", "50 MB through download_model directly", r);
    std::printf("%-40s %8.3fx (goal: under 1.05: %s)\n", "ratio view model / direct",
                r > 0 ? m / r : 0.0, m < 1.05 * r ? "met" : "NOT met");
    return 0;
}
