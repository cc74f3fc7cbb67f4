#pragma once
// The Transcribe page: the hotkey permission notice, the recording controls, the last result
// and the error banner, all following the dictation view model.
#include <QWidget>

#include <optional>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QToolButton;

namespace parlowen {

class ActiveModelManager;
namespace ui {
class ErrorBanner;
}
class TranscriptionViewModel;

class TranscriptionView : public QWidget {
    Q_OBJECT

  public:
    TranscriptionView(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
                      QWidget* parent = nullptr);

    // Whether the start button may be used: the active engine's model, not the Whisper flag
    // alone.
    bool effectiveModelLoaded() const;

  signals:
    // "Open Models" of the notice shown while no model is active.
    void showModelsRequested();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void buildAccessibilitySection();
    void buildModelNotice();
    void buildModelLoadingNotice();
    void buildRecordingSection();
    void buildResultSection();
    void buildErrorBanner();
    // The name of the active engine's model while it loads, as the Models page names it.
    std::optional<QString> loadingModelName() const;
    void refresh();

    TranscriptionViewModel& viewModel_;
    ActiveModelManager& activeModelManager_;

    QFrame* accessibilitySection_ = nullptr;
    QLabel* activeIcon_ = nullptr;
    QLabel* activeLabel_ = nullptr;
    QLabel* accessibilityText_ = nullptr;

    QFrame* modelNotice_ = nullptr;
    QFrame* loadingNotice_ = nullptr;
    QLabel* loadingTitle_ = nullptr;
    QFrame* micBox_ = nullptr;
    QLabel* micText_ = nullptr;
    QPushButton* requestPermissionButton_ = nullptr;
    QPushButton* micSettingsButton_ = nullptr;

    QStackedWidget* controlRow_ = nullptr;
    QWidget* transcribingRow_ = nullptr;
    QWidget* recordingRow_ = nullptr;
    QWidget* idleRow_ = nullptr;
    QLabel* recordingLabel_ = nullptr;
    QLabel* releaseHint_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QLabel* hotkeyHint_ = nullptr;

    QToolButton* copyButton_ = nullptr;
    QTextEdit* resultText_ = nullptr;

    ui::ErrorBanner* errorBanner_ = nullptr;
};

}  // namespace parlowen
