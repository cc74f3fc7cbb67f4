/*
 * Fills a combo box with Auto-Detect, German, English and the full Whisper list, with separators
 * between the groups, then keeps it showing the value read through the binding. A user's choice
 * goes to the setter, and the box then rereads the stored value, so it shows what was kept rather
 * than what was clicked.
 */
#include "LanguagePicker.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include "WhisperLanguage.hpp"

namespace parlowen {

LanguagePicker::LanguagePicker(LanguageBinding language, QWidget* parent)
    : QWidget(parent), language_(std::move(language)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(tr("Transcription Language"), this);
    title->setObjectName("label");
    row->addWidget(title);
    row->addStretch(1);
    combo_ = new QComboBox(this);
    combo_->setObjectName("picker");
    combo_->setMaxVisibleItems(20);
    combo_->addItem(tr("Auto-Detect"), QStringLiteral("auto"));
    // Separators carry no data, so findData() never selects one.
    combo_->insertSeparator(combo_->count());
    // If whisperLanguages() also lists de or en, findData() finds this first entry near the top.
    combo_->addItem(QStringLiteral("Deutsch"), QStringLiteral("de"));
    combo_->addItem(QStringLiteral("English"), QStringLiteral("en"));
    combo_->insertSeparator(combo_->count());
    for (const auto& entry : whisperLanguages())
        combo_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.code));
    title->setBuddy(combo_);
    row->addWidget(combo_);

    // activated fires only on a user's choice, not on setCurrentIndex(), so refresh() inside does
    // not loop back here.
    connect(combo_, &QComboBox::activated, this, [this](int index) {
        const std::string code = combo_->itemData(index).toString().toStdString();
        // Without a setter the choice is dropped and refresh() puts the box back on the bound
        // value.
        if (language_.set) language_.set(code);
        refresh();
    });
    refresh();
}

void LanguagePicker::refresh() {
    // Without a getter the box shows Auto-Detect.
    const QString code =
        language_.get ? QString::fromStdString(language_.get()) : QStringLiteral("auto");
    // A stored code the list does not know shows no entry rather than a wrong one.
    combo_->setCurrentIndex(combo_->findData(code));
}

}  // namespace parlowen
