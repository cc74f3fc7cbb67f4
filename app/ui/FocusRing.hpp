#pragma once
// A visible keyboard focus: a ring in the accent colour around the widget that Tab (or
// Shift+Tab) moved the focus to, drawn above the window's other widgets. The desktop style
// shows no focus on flat buttons, tool buttons and buttons styled as filled, so without the
// ring some Tab stops could not be seen. A click takes the ring away; a focus that the program
// moves while the ring shows takes it along.
#include <QPointer>
#include <QWidget>

namespace parlowen::ui {

class FocusRing : public QWidget {
    Q_OBJECT

  public:
    // Watches the application's focus; once per process, later calls do nothing.
    static void install();
    // The ring, while it is shown (tests).
    static FocusRing* current();
    QWidget* target() const { return target_; }

    // Width of the ring's line and its distance from the widget.
    static constexpr int kLine = 2;
    static constexpr int kGap = 1;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit FocusRing(QWidget* window);
    void follow(QWidget* widget);
    void place();

    QPointer<QWidget> target_;
};

}  // namespace parlowen::ui
