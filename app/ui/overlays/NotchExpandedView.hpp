#pragma once
// The recording overlay's content: a status dot and seven green level bars on black. Redrawn
// at most 30 times a second while shown; the bars swing on their own between level updates.
#include <QColor>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "NotchAudioState.hpp"

namespace parlowen {

class NotchExpandedView : public QWidget {
    Q_OBJECT

  public:
    static inline const QColor primaryGreen = QColor::fromRgbF(0.17f, 0.70f, 0.33f);
    static inline const QColor barGreen = QColor::fromRgbF(0.24f, 0.78f, 0.42f);
    static constexpr int barCount = 7;
    static constexpr double barWidth = 4.0;
    static constexpr double barSpacing = 5.0;
    static constexpr double maxBarHeight = 30.0;
    // Levels at or above this reach the full swing.
    static constexpr float fullLevel = 0.125f;
    // The dot turns from red to green at this level.
    static constexpr float speakingLevel = 0.02f;

    explicit NotchExpandedView(NotchAudioState* audioState, QWidget* parent = nullptr);

    // Height in points of bar `index` (0 = leftmost) at time t (seconds since 2001-01-01
    // UTC) for a microphone level.
    static double barHeight(int index, double t, float level);
    // Seconds since 2001-01-01 00:00:00 UTC of the current time.
    static double referenceTime();

    // Draws as at time t instead of now (screenshots and tests).
    void freezeAt(std::optional<double> t);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QPointer<NotchAudioState> audioState_;
    QTimer timer_;
    std::optional<double> frozenAt_;
};

}  // namespace parlowen
