#include "NamedPromptRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/UserCharacters.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/SettingsIcons.hpp"

namespace parlowen {

namespace {

QString rgba(const QColor& colour, double opacity) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(qRound(opacity * 255));
}

QColor separatorColor(const QWidget* widget) { return widget->palette().color(QPalette::Mid); }

// The active prompt's card: green at this opacity over the window.
constexpr double kActivePromptTint = 0.05;

}  // namespace

NamedPromptRow::NamedPromptRow(const NamedPrompt& prompt, bool isActive, bool canDelete,
                               Callbacks callbacks, QWidget* parent)
    : QFrame(parent), promptID_(prompt.id), isActive_(isActive), callbacks_(std::move(callbacks)) {
    setObjectName("promptCard");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    marker_ = new QToolButton(this);
    marker_->setObjectName("marker");
    marker_->setAutoRaise(true);
    marker_->setIconSize(QSize(18, 18));
    marker_->setCursor(Qt::PointingHandCursor);
    connect(marker_, &QToolButton::clicked, this, [this] {
        if (callbacks_.onSetActive) callbacks_.onSetActive();
    });
    header->addWidget(marker_);

    nameField_ = new QLineEdit(this);
    nameField_->setObjectName("name");
    ui::setPlaceholderAndName(nameField_, tr("Name"));
    nameField_->setFrame(false);
    QFont nameFont = nameField_->font();
    nameFont.setWeight(QFont::Medium);
    nameField_->setFont(nameFont);
    // Transparent, so the card's tint shows through the plain field.
    nameField_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    header->addWidget(nameField_, 1);

    deleteButton_ = new QToolButton(this);
    deleteButton_->setObjectName("delete");
    deleteButton_->setAutoRaise(true);
    deleteButton_->setIcon(
        ui::symbolIconOr(QStringLiteral("trash"), QStringLiteral("edit-delete")));
    deleteButton_->setIconSize(QSize(14, 14));
    ui::setTipAndName(deleteButton_, tr("Delete prompt"));
    connect(deleteButton_, &QToolButton::clicked, this, [this] {
        if (callbacks_.onDelete) callbacks_.onDelete();
    });
    header->addWidget(deleteButton_);
    column->addLayout(header);

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName("editor");
    // Its placeholder is an example, not a label: the field's name for screen readers.
    editor_->setAccessibleName(tr("Prompt text"));
    ui::makeReadablePlaceholder(editor_);
    editor_->setPlaceholderText(
        tr("e.g. This discussion covers software development with Git, including commit, push, "
           "and branch operations."));
    editor_->setTabChangesFocus(true);
    editor_->setMinimumHeight(50);
    editor_->setMaximumHeight(100);
    editor_->setFixedHeight(76);
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: palette(base); "
                                          "border: 1px solid %1; border-radius: 6px; "
                                          "padding: 4px; }")
                               .arg(separatorColor(this).name()));
    column->addWidget(editor_);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    counter_ = new QLabel(this);
    counter_->setObjectName("counter");
    ui::makeSecondary(counter_, true);
    footer->addWidget(counter_);
    column->addLayout(footer);

    // Filling the fields is not an edit: the store hears only what the user changes.
    nameField_->setText(QString::fromStdString(prompt.name));
    editor_->setPlainText(QString::fromStdString(prompt.text));
    connect(nameField_, &QLineEdit::textChanged, this, &NamedPromptRow::edited);
    connect(nameField_, &QLineEdit::textChanged, this, &NamedPromptRow::updateMarkerName);
    connect(editor_, &QPlainTextEdit::textChanged, this, &NamedPromptRow::edited);

    setCanDelete(canDelete);
    updateCounter();
    updateLook();
}

std::string NamedPromptRow::name() const { return nameField_->text().toStdString(); }
std::string NamedPromptRow::text() const { return editor_->toPlainText().toStdString(); }

void NamedPromptRow::setActive(bool active) {
    if (active == isActive_) return;
    isActive_ = active;
    updateLook();
}

void NamedPromptRow::setCanDelete(bool canDelete) { deleteButton_->setVisible(canDelete); }

void NamedPromptRow::edited() {
    updateCounter();
    if (callbacks_.onUpdate) callbacks_.onUpdate(name(), text());
}

void NamedPromptRow::updateCounter() {
    const std::size_t count = userCharacterCount(editor_->toPlainText());
    counter_->setText(QStringLiteral("%1 / %2").arg(count).arg(characterLimit));
    // Colours from what the card lies on: once its style sheet is applied, the card's own
    // palette holds its translucent fill as the window colour.
    const QWidget* around = parentWidget() ? parentWidget() : this;
    const QColor window = around->palette().color(QPalette::Window);
    QPalette palette = counter_->palette();
    // Red that reads on the card, also on the active prompt's green tint.
    palette.setColor(QPalette::WindowText,
                     count > characterLimit
                         ? ui::readableTextColor(ui::kRed, around,
                                                 {ui::mixed(window, ui::kGreen, kActivePromptTint)})
                         : ui::secondaryTextColor(around));
    counter_->setPalette(palette);
}

void NamedPromptRow::updateMarkerName() {
    // Every card has a marker with the same tip: a screen reader also hears whose it is.
    const QString tip = isActive_ ? tr("Active prompt") : tr("Set as active");
    const QString prompt = nameField_->text().trimmed();
    marker_->setToolTip(tip);
    marker_->setAccessibleName(prompt.isEmpty() ? tip : tr("%1: %2").arg(tip, prompt));
}

void NamedPromptRow::updateLook() {
    // The active prompt's marker is a green disc with a check, the others a plain ring.
    marker_->setIcon(settings_icons::checkDisc(
        isActive_, isActive_ ? ui::kGreen : ui::secondaryTextColor(this), 18, devicePixelRatioF()));
    updateMarkerName();
    const QString fill =
        isActive_ ? rgba(ui::kGreen, kActivePromptTint) : QStringLiteral("transparent");
    const QString border = isActive_ ? rgba(ui::kGreen, 0.2) : rgba(separatorColor(this), 0.3);
    setStyleSheet(QStringLiteral("QFrame#promptCard { background-color: %1; border: 1px solid %2; "
                                 "border-radius: 8px; }")
                      .arg(fill, border));
}

}  // namespace parlowen
