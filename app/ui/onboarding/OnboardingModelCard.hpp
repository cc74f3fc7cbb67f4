#pragma once
// The one Whisper model the onboarding offers: its description and size, and a download
// button, or the download's progress with "Cancel".
#include <QFrame>

#include <functional>

#include "quorvale/core/types.hpp"

class QLabel;
class QProgressBar;

namespace parlowen {

class OnboardingModelCard : public QFrame {
    Q_OBJECT

  public:
    static constexpr int maximumCardWidth = 300;

    // The bar's fraction: 0 for anything not finite or not above 0, at most 1.
    static double barFraction(double progress);
    // "Downloading... 42%": the fraction's whole percent, truncated.
    static QString progressText(double progress);
    // "135 MB • ggml-base.bin": whole mebibytes, never rounded up.
    static QString sizeLine(const quorvale::core::ModelInfoWithStatus& model);

    OnboardingModelCard(const quorvale::core::ModelInfoWithStatus& model, bool isDownloading,
                        double progress, std::function<void()> onDownload,
                        std::function<void()> onCancel, QWidget* parent = nullptr);

    // The download's progress on the bar and in the text, in place, so that "Cancel" keeps
    // the focus. Only on a card made downloading.
    void setProgress(double progress);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
};

}  // namespace parlowen
