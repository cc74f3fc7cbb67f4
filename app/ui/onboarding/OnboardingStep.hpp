#pragma once
// The column every onboarding step lays out: a flexible space, the step's symbol, title and
// description, the step's further rows, a flexible space, its controls and a 40-point foot,
// 24 points between the children. Also the buttons and labels the steps share.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace parlowen {

struct OnboardingStepContent {
    enum class TitleStyle { largeTitleBold, titleSemibold };

    QString symbol;  // the symbol's name, "mic.fill"
    int symbolSize = 64;
    QColor symbolColor;
    QString title;
    TitleStyle titleStyle = TitleStyle::titleSemibold;
    QString description;
    // The description in the title-3 size; else the body size.
    bool descriptionTitle3 = false;
};

class OnboardingStep : public QWidget {
    Q_OBJECT

  public:
    explicit OnboardingStep(const OnboardingStepContent& content, QWidget* parent = nullptr);

    // A row below the description.
    void addRow(QWidget* row, Qt::Alignment alignment = Qt::AlignHCenter);
    // A control below the second flexible space, in order.
    void addControl(QWidget* control, Qt::Alignment alignment = Qt::AlignHCenter);

    // The main action: a filled button in the accent colour, large, its label at least
    // `minimumLabelWidth` wide.
    QPushButton* primaryButton(const QString& text, int minimumLabelWidth,
                               std::function<void()> action);
    // A borderless text button in the secondary colour ("Skip").
    QPushButton* plainButton(const QString& text, std::function<void()> action);
    // A green check with a headline text ("Permission Granted").
    QWidget* grantedLabel(const QString& text);

    // The button that has the focus when the step shows; as the default button (unless
    // `returnPresses` is false) Return presses it.
    void setMainButton(QPushButton* button, bool returnPresses = true);
    QPushButton* mainButton() const { return mainButton_; }

  private:
    QVBoxLayout* column_ = nullptr;
    int rowsEnd_ = 0;
    QPushButton* mainButton_ = nullptr;
};

namespace onboarding {

// A step symbol in its colour: drawn here for the marks with white detail, else the theme's
// or the bundled icon in one colour.
QPixmap stepSymbol(const QString& name, const QColor& color, int size, qreal ratio);
// The text styles the steps name, relative to the desktop font.
void applyTextStyle(QWidget* widget, double scale, QFont::Weight weight = QFont::Normal);
constexpr double kLargeTitle = 2.0;
constexpr double kTitle = 1.7;
constexpr double kTitle2 = 1.3;
constexpr double kTitle3 = 1.15;
constexpr double kHeadline = 1.0;
constexpr double kCallout = 0.92;
constexpr double kCaption = 0.85;

}  // namespace onboarding
}  // namespace parlowen
