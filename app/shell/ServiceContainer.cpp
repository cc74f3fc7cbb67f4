/*
 * Builds the application's services and holds them for the process. The constructor gives the
 * dictation services a recorder source that, unless the caller supplied a factory, hands out the
 * recorder prepared in the background or builds one on the spot. Each accessor creates its service
 * on the first call and returns the same pointer afterwards. Accessors call one another, so
 * dependencies come into being in order: the activity presenter pulls in both overlays, and the
 * text action controller pulls in the accessor, translator, presenter, hotkeys and the dictation
 * recorder. shared() guards the settings, migrates and creates folders once, before the first
 * container exists.
 */
#include "shell/ServiceContainer.hpp"

#include <QCoreApplication>
#include <QThread>

#include "common/SupportPaths.hpp"
#include "dictation/AudioRecorder.hpp"
#include "dictation/HistoryService.hpp"
#include "dictation/TextInserter.hpp"
#include "dictation/TranscriptionService.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "models/VadService.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "prompts/UnreadablePromptsFile.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/SandboxMigration.hpp"
#include "textaction/FocusedTextAccessor.hpp"
#include "textaction/TextActionController.hpp"
#include "textaction/TranslateTransform.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/overlays/ActivityPresenter.hpp"
#include "ui/overlays/FieldIndicatorOverlay.hpp"
#include "ui/overlays/MenuOverlayManager.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace parlowen {

namespace {
// A factory the caller supplied takes precedence; the given source fills the slot only when it is
// empty.
DictationServicesOptions withRecorderSource(DictationServicesOptions options,
                                            std::function<std::shared_ptr<AudioRecording>()> make) {
    if (!options.makeAudioRecorder) options.makeAudioRecorder = std::move(make);
    return options;
}
}  // namespace

// Members initialise in declaration order: customRecorder_ reads the caller's factory from
// options_, and pendingRecorder_ exists before dictation_ receives the lambda that uses it. The
// filled-in factory goes only to dictation_'s copy, so options_ keeps the caller's value.
ServiceContainer::ServiceContainer(Options options)
    : options_(std::move(options)),
      customRecorder_(static_cast<bool>(options_.dictation.makeAudioRecorder)),
      dictation_(withRecorderSource(options_.dictation, [this] { return takeAudioRecorder(); })) {
    // Accessors built later read defaults from options_, so they use the standard store when none
    // was given.
    if (!options_.dictation.defaults)
        options_.dictation.defaults = platform::settings::UserDefaults::standard();
    // Registered with this container as the owner key, which the destructor uses to withdraw the
    // same registration.
    if (options_.provideActiveModelManagerServices)
        ActiveModelManager::setSharedServices(dictation_.activeModelManagerServices(), this);
}

// The shared manager outlives a container (tests make several): it must not call into this one.
ServiceContainer::~ServiceContainer() { ActiveModelManager::withdrawSharedServices(this); }

// The function-local static is initialised once, on first call, and the language makes that
// initialisation thread-safe.
ServiceContainer& ServiceContainer::shared() {
    // Never destroyed: services may still be finishing work while the process exits.
    static ServiceContainer* const instance = [] {
        // First of all: any write to the settings rewrites the whole file, and a damaged prompt
        // list in it may take more with it than the list.
        keepSettingsFileOfUnreadablePrompts(*platform::settings::UserDefaults::standard());
        // Before anything makes entries in the support folder: existing entries are kept.
        migrateFromSandboxContainerIfNeeded();
        // Runs after the migration because the migration skips any support entry that already
        // exists.
        ensureAppDirectories();
        return new ServiceContainer();
    }();
    return *instance;
}

void ServiceContainer::prepareAudioRecorderInBackground() {
    // Does nothing when the caller supplied a recorder factory or a preparation is already
    // pending.
    if (customRecorder_ || pendingRecorder_.valid()) return;
    // The GUI thread is looked up here on the caller's thread; without an application object, the
    // calling thread stands in as the target.
    QThread* guiThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread()
                                                      : QThread::currentThread();
    pendingRecorder_ =
        std::async(std::launch::async, [guiThread]() -> std::shared_ptr<AudioRecording> {
            // Construction, which opens the audio system, happens on the worker thread.
            auto recorder = std::make_shared<AudioRecorder>();
            // Lives on the GUI thread like every other service.
            recorder->moveToThread(guiThread);
            return recorder;
        });
}

std::shared_ptr<AudioRecording> ServiceContainer::takeAudioRecorder() {
    // get() waits for the worker, rethrows what it threw, and leaves the future empty; with
    // nothing prepared, the recorder is built here on the calling thread.
    if (pendingRecorder_.valid()) return pendingRecorder_.get();
    return std::make_shared<AudioRecorder>();
}

const std::shared_ptr<GlobalHotkeyManager>& ServiceContainer::hotkeyManager() {
    if (!hotkeyManager_) {
        GlobalHotkeyManager::Dependencies dependencies;
        dependencies.tap = options_.keyEventTap;
        dependencies.log = options_.dictation.log;
        // The manager reads its presets through the same defaults store as the rest of the
        // container.
        dependencies.defaults = stringDefaults(options_.dictation.defaults);
        hotkeyManager_ = std::make_shared<GlobalHotkeyManager>(std::move(dependencies));
    }
    return hotkeyManager_;
}

const std::shared_ptr<NotchOverlayManager>& ServiceContainer::notchOverlayManager() {
    if (!notchOverlayManager_) {
        // An injected factory replaces the real panel.
        notchOverlayManager_ = options_.makeNotchOverlayManager
                                   ? options_.makeNotchOverlayManager()
                                   : std::make_shared<NotchOverlayManager>();
    }
    return notchOverlayManager_;
}

const std::shared_ptr<FieldIndicatorOverlay>& ServiceContainer::fieldIndicatorOverlay() {
    if (!fieldIndicatorOverlay_) fieldIndicatorOverlay_ = std::make_shared<FieldIndicatorOverlay>();
    return fieldIndicatorOverlay_;
}

const std::shared_ptr<TranslateTransform>& ServiceContainer::translateTransform() {
    if (!translateTransform_) {
        // Shares the dictation log sink.
        translateTransform_ = std::make_shared<TranslateTransform>(options_.translationService,
                                                                   options_.dictation.log);
    }
    return translateTransform_;
}

const std::shared_ptr<FocusedTextAccessor>& ServiceContainer::focusedTextAccessor() {
    if (!focusedTextAccessor_) {
        FocusedTextAccessor::Dependencies dependencies;
        // An inserter of its own, not the dictation pipeline's.
        dependencies.textInserter =
            options_.dictation.makeTextInserter
                ? options_.dictation.makeTextInserter()
                : std::make_shared<TextInserter>(nullptr, options_.dictation.log);
        dependencies.accessibility = options_.accessibility;
        focusedTextAccessor_ = std::make_shared<FocusedTextAccessor>(std::move(dependencies));
    }
    return focusedTextAccessor_;
}

const std::shared_ptr<ActivityPresenter>& ServiceContainer::activityPresenter() {
    if (!activityPresenter_) {
        // The notch manager is built first, then the field overlay, if neither exists yet.
        auto notch = notchOverlayManager();
        activityPresenter_ = std::make_shared<ActivityPresenter>(notch, fieldIndicatorOverlay());
    }
    return activityPresenter_;
}

const std::shared_ptr<TextActionController>& ServiceContainer::textActionController() {
    if (!textActionController_) {
        auto accessor = focusedTextAccessor();
        auto transform = translateTransform();
        auto presenter = activityPresenter();
        auto hotkeys = hotkeyManager();
        // Reading the recorder may wait for the background preparation to finish.
        auto recorder = dictation_.audioRecorder();
        textActionController_ = std::make_shared<TextActionController>(
            accessor, transform, presenter, hotkeys.get(),
            [recorder] { return recorder->isRecording(); }, options_.dictation.log);
    }
    return textActionController_;
}

const std::shared_ptr<MenuOverlayManager>& ServiceContainer::menuOverlayManager() {
    if (!menuOverlayManager_) {
        // An injected factory replaces the real menu overlay; the hotkey manager is attached
        // either way.
        menuOverlayManager_ = options_.makeMenuOverlayManager
                                  ? options_.makeMenuOverlayManager()
                                  : std::make_shared<MenuOverlayManager>();
        // A menu that cannot open clears the hotkeys' menu flag at once.
        menuOverlayManager_->setHotkeyManager(hotkeyManager().get());
    }
    return menuOverlayManager_;
}

const std::shared_ptr<NamedPromptStore>& ServiceContainer::namedPromptStore() {
    if (!namedPromptStore_)
        namedPromptStore_ = std::make_shared<NamedPromptStore>(options_.dictation.defaults);
    return namedPromptStore_;
}

// Each call builds a new view model over shared services, creating any that do not exist yet,
// including the hotkeys and overlays.
std::unique_ptr<TranscriptionViewModel> ServiceContainer::makeTranscriptionViewModel() {
    TranscriptionViewModel::Services services;
    // This read may block until the background recorder is ready.
    services.audioRecorder = dictation_.audioRecorder();
    services.audioProcessor = dictation_.audioProcessor();
    services.transcriptionService = dictation_.transcriptionService();
    services.historyService = dictation_.historyService();
    services.modelService = dictation_.modelService();
    services.vadService = dictation_.vadService();
    services.hotkeyManager = hotkeyManager();
    services.notchOverlayManager = notchOverlayManager();
    services.menuOverlayManager = menuOverlayManager();
    services.namedPromptStore = namedPromptStore();
    TranscriptionViewModel::Options options;
    options.defaults = options_.dictation.defaults;
    options.log = options_.dictation.log;
    return std::make_unique<TranscriptionViewModel>(std::move(services), std::move(options));
}

}  // namespace parlowen
