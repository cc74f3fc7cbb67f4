#pragma once
// Set-up shared by the History and Debug Log page tests and the pages bench: one application
// object for the test process, and a dictation view model over a given history service.
#include <QApplication>

#include <memory>

#include "ViewModelTestSupport.hpp"
#include "dictation/HistoryServiceProtocol.hpp"

namespace parlowen::testing {

inline void ensureApplication() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// The rig's view model, but over `history` instead of the scripted one.
inline std::unique_ptr<TranscriptionViewModel> viewModelOver(
    ViewModelRig& rig, std::shared_ptr<HistoryServiceProtocol> history) {
    auto services = rig.services();
    services.historyService = std::move(history);
    TranscriptionViewModel::Options options;
    options.activeModelManager = rig.activeModels.get();
    options.defaults = rig.defaults;
    options.log = rig.log.sink();
    return std::make_unique<TranscriptionViewModel>(services, options);
}

}  // namespace parlowen::testing
