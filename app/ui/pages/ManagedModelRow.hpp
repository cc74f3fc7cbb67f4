#pragma once
// One model card of the Models page: the engine's symbol, the model's name, badge, tagline and
// size, why it cannot be used when something is wrong with it, and the controls of its state
// (progress, activating, download, activate or delete).
// It shows only what it is given; the page decides.
#include <QFrame>

#include <functional>

#include "ModelsViewModel.hpp"

class QHBoxLayout;
class QLabel;
class QProgressBar;

namespace parlowen {

class ManagedModelRow : public QFrame {
    Q_OBJECT

  public:
    // damaged: not downloaded, with a problem (its file is there but cannot be used).
    enum class Display { downloading, activating, damaged, notDownloaded, active, inactive };

    // The first display that applies, in the order of the enum.
    static Display displayFor(const ManagedModel& model, bool isActive, bool isDownloading,
                              bool isActivating);
    // The bar's fraction: limited to 0…1, 0 when not a finite number.
    static double barFraction(double progress);
    // "99%": the fraction's whole percent, truncated.
    static QString percentText(double progress);

    explicit ManagedModelRow(QWidget* parent = nullptr);

    void setState(const ManagedModel& model, bool isActive, bool isDownloading,
                  double downloadProgress, bool isActivating);
    // A download's progress on the card's bar and percent, in place: no control is made anew,
    // so the focus, and the page's scroll with it, stays where it is. Only while downloading.
    void setProgress(double downloadProgress);
    const ManagedModel& model() const { return model_; }
    Display display() const { return display_; }
    bool isActive() const { return isActive_; }

    std::function<void()> onDownload;
    std::function<void()> onActivate;
    std::function<void()> onDelete;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void rebuildControls(double downloadProgress);

    QLabel* symbol_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* tagline_ = nullptr;
    QLabel* meta_ = nullptr;
    QWidget* problem_ = nullptr;
    QLabel* problemIcon_ = nullptr;
    QLabel* problemText_ = nullptr;
    QWidget* controls_ = nullptr;
    QHBoxLayout* controlsLayout_ = nullptr;
    QProgressBar* downloadBar_ = nullptr;
    QLabel* downloadPercent_ = nullptr;
    ManagedModel model_;
    bool isActive_ = false;
    Display display_ = Display::notDownloaded;
};

}  // namespace parlowen
