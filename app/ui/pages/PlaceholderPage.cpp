/*
 * Builds a plain page from two strings: a title-styled heading over a wrapped secondary note, with
 * a trailing stretch that keeps both at the top however tall the page gets.
 */
#include "PlaceholderPage.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/ViewStyle.hpp"

namespace parlowen {

PlaceholderPage::PlaceholderPage(const QString& title, const QString& note, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    auto* heading = new QLabel(title, this);
    heading->setObjectName("title");
    ui::makeTitle(heading);
    layout->addWidget(heading);
    auto* text = new QLabel(note, this);
    text->setObjectName("note");
    text->setWordWrap(true);
    ui::makeSecondary(text);
    layout->addWidget(text);
    layout->addStretch(1);
}

}  // namespace parlowen
