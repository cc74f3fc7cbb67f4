/*
 * Lays out one permission as a row: a fixed-width icon and the name on the left, a stretch, then a
 * "Granted" caption with a green check and one action button. Subclasses choose which of the two
 * is shown through showGranted and showButton; until one of them is called, both are visible. A
 * click runs whatever action the last showButton stored, and does nothing once showGranted has
 * cleared it.
 */
#include "PermissionRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "ui/Icons.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/SettingsIcons.hpp"

namespace parlowen {

namespace {

// Renders the icon once into a size×size pixmap at the parent's device pixel ratio, so the label
// holds a fixed image rather than the icon itself.
QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(icon.pixmap(QSize(size, size), parent->devicePixelRatioF()));
    return label;
}

}  // namespace

PermissionRow::PermissionRow(const QString& name, const QString& symbol, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    const QColor ink = palette().color(QPalette::WindowText);
    // Only the "keyboard" symbol is drawn by settings_icons, in the window text colour; any other
    // name goes to platform::ui::symbolIcon.
    QIcon icon = symbol == QLatin1String("keyboard")
                     ? settings_icons::keyboard(ink, iconSize, devicePixelRatioF())
                     : platform::ui::symbolIcon(symbol);
    auto* symbolLabel = iconLabel(icon, iconSize, this);
    symbolLabel->setFixedWidth(iconSize);  // names stay aligned whatever the icon
    row->addWidget(symbolLabel);
    auto* title = new QLabel(name, this);
    title->setObjectName("name");
    row->addWidget(title);
    row->addStretch(1);

    granted_ = new QWidget(this);
    granted_->setObjectName("granted");
    auto* grantedRow = new QHBoxLayout(granted_);
    grantedRow->setContentsMargins(0, 0, 0, 0);
    grantedRow->setSpacing(4);
    // Integer scaling: a 16 px small icon gives a 12 px caption check, and 18 gives 13.
    const int captionIcon = iconSize * 3 / 4;
    grantedRow->addWidget(
        iconLabel(settings_icons::checkDisc(true, ui::kGreen, captionIcon, devicePixelRatioF()),
                  captionIcon, granted_));
    auto* grantedText = new QLabel(tr("Granted"), granted_);
    grantedText->setObjectName("grantedText");
    ui::makeSecondary(grantedText, true);
    QPalette palette = grantedText->palette();
    // Green dark enough to read at 4.5:1, also on a group's panel a shade darker than the
    // window.
    palette.setColor(QPalette::WindowText,
                     ui::readableFill(ui::kGreen, palette.color(QPalette::Window), 5.0));
    grantedText->setPalette(palette);
    grantedRow->addWidget(grantedText);
    row->addWidget(granted_);

    button_ = new QPushButton(this);
    button_->setObjectName("action");
    // action_ is empty before the first showButton and after showGranted, hence the check.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (action_) action_();
    });
    row->addWidget(button_);
}

void PermissionRow::showGranted() {
    granted_->show();
    button_->hide();
    action_ = nullptr;
}

void PermissionRow::showButton(const QString& text, bool prominent, std::function<void()> action) {
    granted_->hide();
    button_->setText(text);
    // A plain button gets an empty style sheet, which drops any style sheet set on the button
    // itself by an earlier call.
    if (prominent)
        ui::makeProminent(button_);
    else
        button_->setStyleSheet({});
    button_->show();
    action_ = std::move(action);
}

}  // namespace parlowen
