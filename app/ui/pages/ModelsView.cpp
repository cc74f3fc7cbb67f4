#include "ModelsView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "models/ActiveModelManager.hpp"
#include "ui/DoubleClickGuard.hpp"
#include "ui/TabOrder.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/ManagedModelRow.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {

namespace {

QWidget* sectionHeader(TranscriptionEngineKind engine, const std::filesystem::path& folder,
                       QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const bool parakeet = engine == TranscriptionEngineKind::parakeet;
    auto* title = new QLabel(
        parakeet ? QObject::tr("Parakeet · NVIDIA") : QObject::tr("Whisper · OpenAI"), header);
    title->setObjectName(parakeet ? "parakeetSectionTitle" : "whisperSectionTitle");
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    column->addWidget(title);
    auto* description = new QLabel(
        parakeet
            ? QObject::tr("Runs on the CPU — extremely fast and very accurate to what you "
                          "actually said. It's literal: it writes exactly what it hears, keeping "
                          "filler words (\"um\", \"uh\") and false starts instead of cleaning "
                          "them up. Best for a faithful, instant transcript.")
            : QObject::tr("Produces clean, fluent text — it smooths over fillers and stumbles "
                          "for you and supports 99 languages. More polished out of the box, but "
                          "slower than Parakeet."),
        header);
    description->setWordWrap(true);
    ui::makeSecondary(description);
    column->addWidget(description);
    if (!parakeet && !folder.empty()) {
        // Offline, a model file copied here by hand counts as downloaded once it reads whole.
        auto* where = new QLabel(
            QObject::tr("Models folder: %1 — a ggml model file placed there (for example "
                        "ggml-base.bin) shows as downloaded, or says why it cannot be used.")
                .arg(QString::fromStdString(folder.string())),
            header);
        where->setObjectName("whisperFolderText");
        where->setTextFormat(Qt::PlainText);
        where->setWordWrap(true);
        where->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        ui::makeSecondary(where);
        column->addWidget(where);
    }
    return header;
}

// The card that holds the keyboard focus (or holds the control that has it) under `page`.
ManagedModelRow* focusedCard(QWidget* page) {
    QWidget* focus = page->window()->focusWidget();
    if (!focus || !page->isAncestorOf(focus)) return nullptr;
    for (QWidget* w = focus; w && w != page; w = w->parentWidget()) {
        if (auto* card = qobject_cast<ManagedModelRow*>(w)) return card;
    }
    return nullptr;
}

// Where the focus goes in the rebuilt card of the same model: the control of the same name
// ("Download" again after a failed download), else the card's button (the "Activate" that
// follows a finished download), else the card itself, which holds it while it shows only a
// progress or "Active". Never away to the sidebar, where it would land once the pressed
// button is gone.
QWidget* focusSuccessor(ManagedModelRow* card, const QString& focusedName) {
    const auto takes = [](QWidget* w) { return w && ui::takesTabFocus(w, w->window()); };
    if (auto* same = card->findChild<QWidget*>(focusedName); takes(same)) return same;
    for (auto* button : card->findChildren<QPushButton*>()) {
        if (takes(button)) return button;
    }
    return card;
}

}  // namespace

ModelsView::ModelsView(TranscriptionViewModel& transcription, ActiveModelManager& activeModel,
                       std::unique_ptr<ModelsViewModel> viewModel, QWidget* parent)
    : QWidget(parent),
      transcription_(transcription),
      activeModel_(activeModel),
      viewModel_(viewModel ? std::move(viewModel) : std::make_unique<ModelsViewModel>()) {
    // A card's controls are made anew for each state, in the place of the ones before.
    ui::DoubleClickGuard::install();
    const int inset = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(inset, inset, inset, 0);
    setObjectName("Models");
    auto* title = new QLabel(tr("Models"), this);
    title->setObjectName("title");
    ui::makeTitle(title);
    header->addWidget(title);
    header->addStretch(1);
    auto* refreshButton = new QToolButton(this);
    refreshButton->setObjectName("refreshButton");
    refreshButton->setAutoRaise(true);
    refreshButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    ui::setTipAndName(refreshButton, tr("Refresh model list"));
    connect(refreshButton, &QToolButton::clicked, this, &ModelsView::refresh);
    header->addWidget(refreshButton);
    page->addLayout(header);

    auto* instructions =
        new QLabel(tr("Download a model, then <b>Activate</b> it. Activating one deactivates "
                      "the others — only one model runs at a time."),
                   this);
    instructions->setObjectName("instructions");
    instructions->setWordWrap(true);
    instructions->setTextFormat(Qt::RichText);
    ui::makeSecondary(instructions);
    // Room below: the list scrolls right under it, and a line cut by the list's edge must not
    // read as part of the instructions.
    instructions->setContentsMargins(inset, 4, inset, 8);
    page->addWidget(instructions);

    auto* bannerFrame = new QFrame(this);
    bannerFrame->setObjectName("errorBanner");
    ui::makeTintedCard(bannerFrame, ui::kOrange);
    auto* bannerRow = new QHBoxLayout(bannerFrame);
    bannerRow->setContentsMargins(inset, 8, inset, 8);
    auto* warning = new QLabel(bannerFrame);
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    warning->setPixmap(ui::symbolIconOr("exclamationmark.triangle", "warning").pixmap(iconSize));
    bannerRow->addWidget(warning);
    bannerText_ = new QLabel(bannerFrame);
    bannerText_->setObjectName("errorText");
    bannerText_->setTextFormat(Qt::PlainText);
    bannerText_->setWordWrap(true);
    bannerRow->addWidget(bannerText_, 1);
    auto* dismiss = new QPushButton(tr("Dismiss"), bannerFrame);
    dismiss->setObjectName("dismissButton");
    dismiss->setFlat(true);
    connect(dismiss, &QPushButton::clicked, this, [this] {
        viewModel_->dismissError();
        activeModel_.clearLastActivationFailure();
    });
    bannerRow->addWidget(dismiss);
    banner_ = new QWidget(this);
    auto* bannerOuter = new QVBoxLayout(banner_);
    bannerOuter->setContentsMargins(inset, 8, inset, 0);
    bannerOuter->addWidget(bannerFrame);
    page->addWidget(banner_);

    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes on to the first control inside
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    sections_ = new QVBoxLayout(content);
    sections_->setContentsMargins(inset, 16, inset, 24);
    sections_->setSpacing(24);
    scroll->setWidget(content);
    page->addWidget(scroll, 1);

    connect(viewModel_.get(), &ModelsViewModel::changed, this, &ModelsView::rebuild,
            Qt::QueuedConnection);
    for (auto signal :
         {&ActiveModelManager::activeFilenameChanged, &ActiveModelManager::activatingIdChanged,
          &ActiveModelManager::lastActivationFailureChanged}) {
        connect(&activeModel_, signal, this, &ModelsView::rebuild);
    }
    connect(&activeModel_, &ActiveModelManager::activeEngineChanged, this, &ModelsView::rebuild);
    connect(&activeModel_, &ActiveModelManager::parakeetModelLoadedChanged, this,
            &ModelsView::rebuild);
    connect(&transcription_, &TranscriptionViewModel::isModelLoadedChanged, this,
            &ModelsView::rebuild);
    rebuild();
}

ModelsView::~ModelsView() = default;

void ModelsView::refresh() {
    viewModel_->refresh(true);
    activeModel_.refreshParakeetModelLoaded();
}

void ModelsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewModel_->refresh(false);
    activeModel_.refreshParakeetModelLoaded();
}

void ModelsView::rebuild() {
    // A download or deletion failure first; else the last activation that failed.
    const auto& failure =
        viewModel_->error ? viewModel_->error : activeModel_.lastActivationFailure();
    banner_->setVisible(failure.has_value());
    bannerText_->setText(QString::fromStdString(failure.value_or("")));

    // Each card as it is to show now, in the order of the page.
    struct Card {
        ManagedModel model;
        bool active;
        bool downloading;
        double progress;
        bool activating;
    };
    const ModelsViewModel& vm = *viewModel_;
    std::vector<Card> wanted;
    const auto rows = vm.managedModels();
    for (TranscriptionEngineKind engine : engineOrder_) {
        for (const ManagedModel& model : rows) {
            if (model.engine != engine) continue;
            const bool parakeet = engine == TranscriptionEngineKind::parakeet;
            const bool active =
                parakeet
                    ? activeModel_.activeEngine() == engine && activeModel_.parakeetModelLoaded()
                    : activeModel_.activeEngine() == engine && transcription_.isModelLoaded() &&
                          activeModel_.activeFilename() == model.identifier;
            wanted.push_back(
                {model, active,
                 parakeet ? vm.parakeetDownloading : vm.downloadingModel == model.identifier,
                 parakeet ? vm.parakeetProgress : vm.downloadProgress,
                 activeModel_.activatingId() == model.id()});
        }
    }
    // A download's progress tick (several a second) moves the bars of the cards there are:
    // made anew, the cards would take the focus from the user's control, and the page would
    // scroll back to it, each time.
    const bool sameCards =
        !cards_.empty() &&
        std::equal(wanted.begin(), wanted.end(), cards_.begin(), cards_.end(),
                   [](const Card& card, const ManagedModelRow* row) {
                       return row->model() == card.model &&
                              row->display() == ManagedModelRow::displayFor(card.model, card.active,
                                                                            card.downloading,
                                                                            card.activating);
                   });
    if (sameCards) {
        for (std::size_t i = 0; i < wanted.size(); ++i) cards_[i]->setProgress(wanted[i].progress);
        return;
    }

    ManagedModelRow* focused = focusedCard(this);
    const QString focusedName = focused ? window()->focusWidget()->objectName() : QString();
    std::vector<QWidget*> oldSections;
    while (QLayoutItem* item = sections_->takeAt(0)) {
        if (QWidget* old = item->widget()) oldSections.push_back(old);
        delete item;
    }
    cards_.clear();
    auto next = wanted.begin();
    for (TranscriptionEngineKind engine : engineOrder_) {
        auto* section = new QWidget(sections_->parentWidget());
        section->setObjectName(QString::fromStdString(toRawValue(engine)) + "Section");
        auto* column = new QVBoxLayout(section);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        column->addWidget(sectionHeader(engine, vm.whisperFolder(), section));
        for (; next != wanted.end() && next->model.engine == engine; ++next) {
            const ManagedModel& model = next->model;
            const bool parakeet = engine == TranscriptionEngineKind::parakeet;
            auto* row = new ManagedModelRow(section);
            row->setObjectName(QString::fromStdString(model.id()));
            row->setState(model, next->active, next->downloading, next->progress, next->activating);
            const std::string identifier = model.identifier;
            row->onDownload = [this, parakeet, identifier] {
                if (parakeet) {
                    viewModel_->downloadParakeet();
                } else {
                    viewModel_->downloadModel(identifier);
                }
            };
            row->onDelete = [this, parakeet, identifier] {
                if (parakeet) {
                    viewModel_->deleteParakeet();
                } else {
                    viewModel_->deleteModel(identifier);
                }
            };
            row->onActivate = [this, engine, identifier] {
                activeModel_.activate(engine, identifier);
            };
            column->addWidget(row);
            cards_.push_back(row);
        }
        sections_->addWidget(section);
        section->show();
    }
    sections_->addStretch(1);
    // The focus moves on to the new card before the old one is hidden: hiding it first would
    // send the focus down the window's chain.
    if (focused) {
        for (ManagedModelRow* card : cards_) {
            if (card->objectName() == focused->objectName()) {
                focusSuccessor(card, focusedName)->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    for (QWidget* old : oldSections) {
        // Hidden at once: it would show where it stood until it is deleted.
        old->hide();
        old->deleteLater();
    }
}

}  // namespace parlowen
