#pragma once
// The composition root: the dictation services, the global hotkeys, the two notch overlays, the
// text action, the named prompts and the one dictation view model, each built on its first read
// and kept for the process. GUI thread only.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "dictation/DictationServices.hpp"

namespace platform::input {
class KeyEventTap;
}
namespace platform::accessibility {
class Accessibility;
}
namespace platform::translation {
class TranslationService;
}

namespace parlowen {

class ActivityPresenter;
class FieldIndicatorOverlay;
class FocusedTextAccessor;
class GlobalHotkeyManager;
class MenuOverlayManager;
class NamedPromptStore;
class NotchOverlayManager;
class TextActionController;
class TranscriptionViewModel;
class TranslateTransform;

struct ServiceContainerOptions {
    // The dictation services' folders, defaults, recorder and typer (see DictationServices).
    DictationServicesOptions dictation;
    // The X11 key listener when null.
    std::shared_ptr<platform::input::KeyEventTap> keyEventTap;
    // Real panels when empty.
    std::function<std::shared_ptr<NotchOverlayManager>()> makeNotchOverlayManager;
    std::function<std::shared_ptr<MenuOverlayManager>()> makeMenuOverlayManager;
    // Registered as ActiveModelManager::shared()'s services (true for the application's own
    // container; tests that make several containers pass false).
    bool provideActiveModelManagerServices = true;
    // The text action's translator and its view of other applications' fields: the system's
    // (AT-SPI) when null.
    std::shared_ptr<platform::translation::TranslationService> translationService;
    std::shared_ptr<platform::accessibility::Accessibility> accessibility;
};

class ServiceContainer {
  public:
    using Options = ServiceContainerOptions;

    // Builds nothing yet.
    explicit ServiceContainer(Options options = {});
    ~ServiceContainer();
    ServiceContainer(const ServiceContainer&) = delete;
    ServiceContainer& operator=(const ServiceContainer&) = delete;

    // The process's container: created on first use, after the take-over of an earlier
    // sandboxed installation's data and the support folders.
    static ServiceContainer& shared();

    // Starts building the microphone recorder on a worker thread (opening the audio system
    // and probing the microphone take a while); its first read then waits for it. Does
    // nothing when a recorder factory was given or the recorder exists.
    void prepareAudioRecorderInBackground();

    DictationServices& dictation() { return dictation_; }
    const std::shared_ptr<GlobalHotkeyManager>& hotkeyManager();
    const std::shared_ptr<NotchOverlayManager>& notchOverlayManager();
    const std::shared_ptr<FieldIndicatorOverlay>& fieldIndicatorOverlay();
    const std::shared_ptr<TranslateTransform>& translateTransform();
    const std::shared_ptr<FocusedTextAccessor>& focusedTextAccessor();
    const std::shared_ptr<ActivityPresenter>& activityPresenter();
    const std::shared_ptr<TextActionController>& textActionController();
    const std::shared_ptr<MenuOverlayManager>& menuOverlayManager();
    const std::shared_ptr<NamedPromptStore>& namedPromptStore();

    // A new view model over the container's services; the application makes one.
    std::unique_ptr<TranscriptionViewModel> makeTranscriptionViewModel();

  private:
    std::shared_ptr<AudioRecording> takeAudioRecorder();

    Options options_;
    bool customRecorder_ = false;
    std::future<std::shared_ptr<AudioRecording>> pendingRecorder_;
    DictationServices dictation_;
    std::shared_ptr<GlobalHotkeyManager> hotkeyManager_;
    std::shared_ptr<NotchOverlayManager> notchOverlayManager_;
    std::shared_ptr<FieldIndicatorOverlay> fieldIndicatorOverlay_;
    std::shared_ptr<TranslateTransform> translateTransform_;
    std::shared_ptr<FocusedTextAccessor> focusedTextAccessor_;
    std::shared_ptr<ActivityPresenter> activityPresenter_;
    std::shared_ptr<TextActionController> textActionController_;
    std::shared_ptr<MenuOverlayManager> menuOverlayManager_;
    std::shared_ptr<NamedPromptStore> namedPromptStore_;
};

}  // namespace parlowen
