#include "NamedPromptsListView.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "NamedPromptRow.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "ui/ViewStyle.hpp"

namespace parlowen {

NamedPromptsListView::NamedPromptsListView(NamedPromptStore& store, QWidget* parent)
    : QWidget(parent), store_(store) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    cards_ = new QVBoxLayout;
    cards_->setContentsMargins(0, 0, 0, 0);
    cards_->setSpacing(12);
    column->addLayout(cards_);

    addButton_ =
        new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")), tr("Add Prompt"), this);
    addButton_->setObjectName("addPrompt");
    connect(addButton_, &QPushButton::clicked, this, [this] {
        store_.addPrompt("New Prompt", "");
        // The new card goes above the button and pushes it down, out of sight in a short
        // window: the focus goes on to the new card's name, selected, to be typed over.
        if (store_.prompts().empty()) return;
        const QUuid added = store_.prompts().back().id;
        for (NamedPromptRow* row : rows_) {
            if (row->promptID() != added) continue;
            row->nameField()->setFocus(Qt::OtherFocusReason);
            row->nameField()->selectAll();
            break;
        }
    });
    column->addWidget(addButton_, 0, Qt::AlignLeft);

    auto* help = new QLabel(tr("Write natural sentences with key terms. Whisper treats these as "
                               "prior context. Switch prompts with Right Super + Right Alt."),
                            this);
    help->setObjectName("help");
    help->setWordWrap(true);
    ui::makeSecondary(help, true);
    column->addWidget(help);
    column->addStretch(1);  // spare height goes below, cards keep their size

    connect(&store_, &NamedPromptStore::promptsChanged, this, &NamedPromptsListView::sync);
    connect(&store_, &NamedPromptStore::activePromptIDChanged, this, &NamedPromptsListView::sync);
    sync();
}

void NamedPromptsListView::sync() {
    const auto& prompts = store_.prompts();
    const bool canDelete = prompts.size() > 1;
    std::vector<NamedPromptRow*> kept = rows_;
    std::vector<NamedPromptRow*> ordered;
    ordered.reserve(prompts.size());
    for (const auto& prompt : prompts) {
        // The first unused card of this id (a stored list may repeat an id).
        auto found = std::find_if(kept.begin(), kept.end(), [&](NamedPromptRow* row) {
            return row && row->promptID() == prompt.id;
        });
        NamedPromptRow* row = nullptr;
        if (found != kept.end()) {
            row = *found;
            *found = nullptr;
        } else {
            const QUuid id = prompt.id;
            NamedPromptRow::Callbacks callbacks;
            callbacks.onUpdate = [this, id](const std::string& name, const std::string& text) {
                store_.updatePrompt(id, name, text);
            };
            callbacks.onDelete = [this, id] { store_.deletePrompt(id); };
            callbacks.onSetActive = [this, id] { store_.setActivePrompt(id); };
            row = new NamedPromptRow(prompt, false, canDelete, std::move(callbacks), this);
        }
        row->setActive(store_.activePromptID() == prompt.id);
        row->setCanDelete(canDelete);
        ordered.push_back(row);
    }
    // A card that goes with the focus hands it to the card now in its place (the one before
    // when it was the last): hidden with it, it would send it down the window's chain, out of
    // the page.
    QWidget* focus = window()->focusWidget();
    for (NamedPromptRow* row : kept) {
        if (!row || !focus || !row->isAncestorOf(focus)) continue;
        QWidget* heir = addButton_;
        if (!ordered.empty()) {
            const auto at = static_cast<std::size_t>(
                std::find(rows_.begin(), rows_.end(), row) - rows_.begin());
            NamedPromptRow* next = ordered[std::min(at, ordered.size() - 1)];
            auto* remove = next->findChild<QWidget*>(QStringLiteral("delete"));
            heir = remove && remove->isVisibleTo(next) ? remove : next->nameField();
        }
        heir->setFocus(Qt::OtherFocusReason);
    }
    // Cards of deleted prompts go with their state; deleteLater, as the card's own button
    // may be what deleted it.
    for (NamedPromptRow* row : kept) {
        if (!row) continue;
        cards_->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    if (ordered != rows_ || cards_->count() != static_cast<int>(ordered.size())) {
        for (int i = 0; i < static_cast<int>(ordered.size()); ++i) {
            if (cards_->indexOf(ordered[i]) != i) {
                cards_->removeWidget(ordered[i]);
                cards_->insertWidget(i, ordered[i]);
            }
        }
    }
    rows_ = std::move(ordered);
}

}  // namespace parlowen
