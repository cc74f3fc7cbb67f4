/*
 * Builds the Transcribe page once, in the constructor, as a column of sections, then keeps it in
 * step through a single refresh() that rereads every state from TranscriptionViewModel and
 * ActiveModelManager whenever one of their change signals fires. The build methods only create
 * widgets and store them in member pointers, and each appends to the page's layout, so their call
 * order is the on-screen order. refresh() alone decides visibility, texts, enabled state and which
 * control row shows, so it must run after every build method. Buttons forward to the view model,
 * the hotkey manager, the recorder or the clipboard, and showing the page asks the model service
 * to rescan.
 */
#include "TranscriptionView.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "dictation/AudioRecorder.hpp"
#include "dictation/AudioRecording.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "hotkeys/HotkeyPreset.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "ui/ErrorBanner.hpp"
#include "ui/Icons.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/ModelsViewModel.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

namespace {

// A filled circle, the recording light.
class Dot : public QWidget {
  public:
    Dot(const QColor& color, int diameter, QWidget* parent = nullptr)
        : QWidget(parent), color_(color) {
        setFixedSize(diameter, diameter);
    }

  protected:
    // The widget is a fixed square, so the ellipse filling its rect is a circle; no pen keeps a
    // stroke from widening its edge.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

  private:
    QColor color_;
};

QLabel* iconLabel(const QString& symbol, const QString& substitute, const QColor& tint,
                  QWidget* parent) {
    auto* label = new QLabel(parent);
    // Reads the style through `parent`, so callers must pass a non-null parent.
    const int size = parent->style()->pixelMetric(QStyle::PM_SmallIconSize);
    QPixmap pixmap = ui::symbolIconOr(symbol, substitute).pixmap(size, size);
    // SourceIn repaints every opaque pixel with `tint` and keeps each pixel's alpha, so the icon
    // keeps its shape in one colour; an invalid QColor keeps the icon's own colours.
    if (tint.isValid() && !pixmap.isNull()) {
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    label->setPixmap(pixmap);
    // No icon at all rather than an empty gap before the text.
    if (pixmap.isNull()) label->setFixedSize(0, 0);
    return label;
}

QLabel* mediumLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Starts from the label's own font, so family and size still follow the inherited font and
    // only the weight changes.
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

// The last result: a read-only text that Tab reaches and the keyboard moves through, selects in
// and copies from, scrolling itself to follow. It grows with its text from its least height up
// to 24 lines, and scrolls beyond.
class ResultText : public QTextEdit {
  public:
    explicit ResultText(QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setAcceptRichText(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Without this the layout would keep the first size hint; each change in document height
        // makes it ask sizeHint() again, which is how the text grows.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { updateGeometry(); });
    }

    // Height is the document height rounded up plus both frame edges, capped at 24 lines and
    // floored at the minimum height. With a 100 px minimum and 17 px lines: a 61 px text gives
    // 100, a 250 px text gives 252 with no frame, a 600 px text stops at 408 and scrolls.
    QSize sizeHint() const override {
        const int text =
            static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
        const int most = 24 * fontMetrics().height();
        return {QTextEdit::sizeHint().width(), std::max(minimumHeight(), std::min(text, most))};
    }
};

// The layout is a QHBoxLayout with no margins; callers cast layout() back to QHBoxLayout to add
// stretches and rely on this.
QWidget* row(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    return widget;
}

// A card tinted with `tint`, named `name`: its column, and the header row at the column's top.
struct TintedCard {
    QFrame* frame;
    QVBoxLayout* column;
    QWidget* header;
};

// The header is a child of the frame but not yet in the column: each caller fills it and adds it
// with the column's addWidget.
TintedCard tintedCard(QWidget* parent, const char* name, const QColor& tint) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    ui::makeTintedCard(frame, tint);
    auto* column = new QVBoxLayout(frame);
    column->setSpacing(8);
    return {frame, column, row(frame)};
}

}  // namespace

// The trailing stretch after the sections keeps them at the top rather than spread over the page's
// height.
TranscriptionView::TranscriptionView(TranscriptionViewModel& viewModel,
                                     ActiveModelManager& activeModelManager, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), activeModelManager_(activeModelManager) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    auto* title = new QLabel(tr("Transcribe Audio"), this);
    title->setObjectName("title");
    ui::makeTitle(title);
    layout->addWidget(title);

    buildAccessibilitySection();
    buildModelNotice();
    buildModelLoadingNotice();
    buildRecordingSection();
    buildResultSection();
    buildErrorBanner();
    layout->addStretch(1);

    // All twelve member-function pointers share one type, which the braced list needs to deduce;
    // any of them redraws the whole page.
    for (auto signal :
         {&TranscriptionViewModel::transcriptionChanged, &TranscriptionViewModel::errorChanged,
          &TranscriptionViewModel::isModelLoadedChanged,
          &TranscriptionViewModel::loadingModelNameChanged,
          &TranscriptionViewModel::isRecordingChanged,
          &TranscriptionViewModel::hasPermissionChanged,
          &TranscriptionViewModel::micPermissionStatusChanged,
          &TranscriptionViewModel::isTranscribingChanged,
          &TranscriptionViewModel::accessibilityStatusChanged,
          &TranscriptionViewModel::isHotkeyListeningChanged,
          &TranscriptionViewModel::isHotkeyActiveChanged,
          &TranscriptionViewModel::hotkeyPresetChanged}) {
        connect(&viewModel_, signal, this, &TranscriptionView::refresh);
    }
    // The manager's signals matter because effectiveModelLoaded() and loadingModelName() read from
    // it when Parakeet is the active engine.
    connect(&activeModelManager_, &ActiveModelManager::activeEngineChanged, this,
            &TranscriptionView::refresh);
    connect(&activeModelManager_, &ActiveModelManager::parakeetModelLoadedChanged, this,
            &TranscriptionView::refresh);
    connect(&activeModelManager_, &ActiveModelManager::parakeetLoadingChanged, this,
            &TranscriptionView::refresh);
    // Sets every widget from the current state before any signal has fired.
    refresh();
}

void TranscriptionView::buildAccessibilitySection() {
    const TintedCard card = tintedCard(this, "accessibilitySection", ui::kBlue);
    accessibilitySection_ = card.frame;
    auto* box = card.column;
    QWidget* header = card.header;
    header->layout()->addWidget(iconLabel("keyboard", "input-keyboard", ui::kBlue, header));
    header->layout()->addWidget(mediumLabel(tr("Global Hotkey"), header));
    // The stretch pushes the icon and label that follow to the header's right edge.
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    activeLabel_ = new QLabel(tr("Active"), header);
    activeLabel_->setObjectName("activeLabel");
    {
        // The green is adjusted by ui::readableTextColor against the blue card's fill, so the
        // "Active" text keeps its contrast on that background.
        QPalette palette = activeLabel_->palette();
        palette.setColor(QPalette::WindowText,
                         ui::readableTextColor(ui::kGreen, activeLabel_,
                                               {ui::tintedCardFill(activeLabel_, ui::kBlue)}));
        activeLabel_->setPalette(palette);
    }
    activeIcon_ = iconLabel("checkmark.circle.fill", "checkmark", ui::kGreen, header);
    header->layout()->addWidget(activeIcon_);
    header->layout()->addWidget(activeLabel_);
    box->addWidget(header);
    accessibilityText_ = new QLabel(accessibilitySection_);
    accessibilityText_->setWordWrap(true);
    ui::makeSecondary(accessibilityText_, true);
    box->addWidget(accessibilityText_);
    // No settings panel grants X11 input, so the one thing to offer is a second look.
    auto* check = new QPushButton(tr("Check Again"), accessibilitySection_);
    check->setObjectName("checkAccessibilityAgain");
    ui::makeProminent(check);
    connect(check, &QPushButton::clicked, this, [this] {
        // With no hotkey manager the button does nothing.
        if (const auto& hotkeys = viewModel_.hotkeyManager()) hotkeys->applicationDidActivate();
    });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(check);
    buttonRow->addStretch(1);
    box->addLayout(buttonRow);
    // layout() is the page's QVBoxLayout made in the constructor, which has to exist before any
    // build method runs.
    layout()->addWidget(accessibilitySection_);
}

void TranscriptionView::buildModelNotice() {
    // Says why "Start Recording" is disabled when no model is active, and where to get one.
    const TintedCard card = tintedCard(this, "modelNotice", ui::kOrange);
    modelNotice_ = card.frame;
    auto* box = card.column;
    QWidget* header = card.header;
    header->layout()->addWidget(
        iconLabel("square.stack.3d.up.fill", "drive-harddisk", ui::kOrange.darker(135), header));
    header->layout()->addWidget(mediumLabel(tr("No model active"), header));
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    box->addWidget(header);
    auto* text = new QLabel(tr("Recording needs an active model. Download one and activate it "
                               "on the Models page."),
                            modelNotice_);
    text->setObjectName("modelNoticeText");
    text->setWordWrap(true);
    box->addWidget(text);
    auto* open = new QPushButton(tr("Open Models"), modelNotice_);
    open->setObjectName("openModels");
    ui::makeProminent(open);
    // Relays the click as this view's own signal; what opens the Models page is left to whoever
    // connects to it.
    connect(open, &QPushButton::clicked, this, &TranscriptionView::showModelsRequested);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(open);
    buttons->addStretch(1);
    box->addLayout(buttons);
    layout()->addWidget(modelNotice_);
}

void TranscriptionView::buildModelLoadingNotice() {
    // In the notice's place while the active engine's model loads (half a minute for a large
    // one at launch): which model, so that nobody who has one is sent to get one.
    const TintedCard card = tintedCard(this, "modelLoadingNotice", ui::kBlue);
    loadingNotice_ = card.frame;
    auto* box = card.column;
    QWidget* header = card.header;
    auto* spinner = new QProgressBar(header);
    spinner->setAccessibleName(tr("Loading model"));
    // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(80);
    // Integer arithmetic: a 24 px natural height gives 24 * 8 / 10 = 19 px.
    spinner->setMaximumHeight(spinner->sizeHint().height() * 8 / 10);
    header->layout()->addWidget(spinner);
    // Empty until refresh() writes "Loading <name>..." into it.
    loadingTitle_ = mediumLabel(QString(), header);
    loadingTitle_->setObjectName("modelLoadingTitle");
    header->layout()->addWidget(loadingTitle_);
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    box->addWidget(header);
    auto* text =
        new QLabel(tr("Recording can start as soon as the model is loaded."), loadingNotice_);
    text->setObjectName("modelLoadingText");
    text->setWordWrap(true);
    box->addWidget(text);
    layout()->addWidget(loadingNotice_);
}

void TranscriptionView::buildRecordingSection() {
    auto* section = new QWidget(this);
    section->setObjectName("recordingSection");
    auto* box = new QVBoxLayout(section);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);

    const TintedCard card = tintedCard(section, "micBox", ui::kOrange);
    micBox_ = card.frame;
    auto* mic = card.column;
    QWidget* header = card.header;
    header->layout()->addWidget(iconLabel("mic.slash", "mic.fill", ui::kOrange, header));
    header->layout()->addWidget(mediumLabel(tr("Microphone permission required"), header));
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    mic->addWidget(header);
    micText_ = new QLabel(micBox_);
    micText_->setWordWrap(true);
    ui::makeSecondary(micText_, true);
    mic->addWidget(micText_);
    requestPermissionButton_ = new QPushButton(tr("Request Permission"), micBox_);
    requestPermissionButton_->setObjectName("requestPermission");
    micSettingsButton_ = new QPushButton(tr("Open Settings"), micBox_);
    micSettingsButton_->setObjectName("openMicrophoneSettings");
    ui::makeProminent(requestPermissionButton_);
    ui::makeProminent(micSettingsButton_);
    connect(requestPermissionButton_, &QPushButton::clicked, this,
            [this] { viewModel_.audioRecorder()->requestPermission(); });
    connect(micSettingsButton_, &QPushButton::clicked, this, [this] {
        ui::openOrExplain(this, &AudioRecorder::openSystemSettings, ui::noSoundSettingsText());
    });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(requestPermissionButton_);
    buttons->addWidget(micSettingsButton_);
    buttons->addStretch(1);
    mic->addLayout(buttons);
    box->addWidget(micBox_);

    // Holds the transcribing, recording and idle rows as pages; refresh() shows one at a time.
    controlRow_ = new QStackedWidget(section);
    controlRow_->setObjectName("controlRow");

    transcribingRow_ = row(controlRow_);
    transcribingRow_->setObjectName("transcribingRow");
    auto* spinner = new QProgressBar(transcribingRow_);
    spinner->setAccessibleName(tr("Transcribing"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(80);
    spinner->setMaximumHeight(spinner->sizeHint().height() * 8 / 10);
    auto* transcribing = new QLabel(tr("Transcribing..."), transcribingRow_);
    transcribing->setObjectName("transcribingLabel");
    ui::makeSecondary(transcribing);
    transcribingRow_->layout()->addWidget(spinner);
    transcribingRow_->layout()->addWidget(transcribing);
    static_cast<QHBoxLayout*>(transcribingRow_->layout())->addStretch(1);
    controlRow_->addWidget(transcribingRow_);

    recordingRow_ = row(controlRow_);
    recordingRow_->setObjectName("recordingRow");
    auto* light = new QHBoxLayout;
    light->setSpacing(8);
    light->addWidget(new Dot(ui::kRed, 12, recordingRow_));
    recordingLabel_ = new QLabel(recordingRow_);
    recordingLabel_->setObjectName("recordingLabel");
    ui::makeSecondary(recordingLabel_);
    light->addWidget(recordingLabel_);
    static_cast<QHBoxLayout*>(recordingRow_->layout())->addLayout(light);
    static_cast<QHBoxLayout*>(recordingRow_->layout())->addStretch(1);
    releaseHint_ = new QLabel(tr("Release hotkey to transcribe"), recordingRow_);
    releaseHint_->setObjectName("releaseHint");
    ui::makeSecondary(releaseHint_, true);
    // A single & marks a mnemonic in Qt button text, so && shows one literal ampersand.
    stopButton_ = new QPushButton(tr("Stop && Transcribe"), recordingRow_);
    stopButton_->setObjectName("stopButton");
    ui::makeProminent(stopButton_, ui::kRed);
    connect(stopButton_, &QPushButton::clicked, this,
            [this] { viewModel_.stopRecordingAndTranscribe(); });
    recordingRow_->layout()->addWidget(releaseHint_);
    recordingRow_->layout()->addWidget(stopButton_);
    controlRow_->addWidget(recordingRow_);

    idleRow_ = new QWidget(controlRow_);
    idleRow_->setObjectName("idleRow");
    auto* idle = new QVBoxLayout(idleRow_);
    idle->setContentsMargins(0, 0, 0, 0);
    idle->setSpacing(8);
    startButton_ =
        new QPushButton(platform::ui::symbolIcon("mic.fill"), tr("Start Recording"), idleRow_);
    startButton_->setObjectName("startButton");
    startButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Natural height plus 16 px makes this the largest target on the page.
    startButton_->setMinimumHeight(startButton_->sizeHint().height() + 16);
    ui::makeProminent(startButton_);
    connect(startButton_, &QPushButton::clicked, this, [this] { viewModel_.startRecording(); });
    idle->addWidget(startButton_);
    hotkeyHint_ = new QLabel(idleRow_);
    hotkeyHint_->setObjectName("hotkeyHint");
    hotkeyHint_->setAlignment(Qt::AlignHCenter);
    ui::makeSecondary(hotkeyHint_, true);
    idle->addWidget(hotkeyHint_);
    controlRow_->addWidget(idleRow_);
    box->addWidget(controlRow_);

    layout()->addWidget(section);
}

void TranscriptionView::buildResultSection() {
    auto* section = new QWidget(this);
    section->setObjectName("resultSection");
    auto* box = new QVBoxLayout(section);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);
    auto* header = row(section);
    auto* result = new QLabel(tr("Result"), header);
    QFont headline = result->font();
    headline.setWeight(QFont::DemiBold);
    result->setFont(headline);
    header->layout()->addWidget(result);
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    copyButton_ = new QToolButton(header);
    copyButton_->setObjectName("copyButton");
    copyButton_->setIcon(platform::ui::symbolIcon("doc.on.doc"));
    ui::setTipAndName(copyButton_, tr("Copy to clipboard"));
    copyButton_->setAutoRaise(true);
    connect(copyButton_, &QToolButton::clicked, this,
            [this] { platform::workspace::setClipboardString(viewModel_.transcriptionText()); });
    header->layout()->addWidget(copyButton_);
    box->addWidget(header);

    resultText_ = new ResultText(section);
    resultText_->setObjectName("resultText");
    resultText_->setAccessibleName(tr("Result"));
    resultText_->setPlaceholderText(tr("Transcription will appear here..."));
    ui::makeReadablePlaceholder(resultText_);
    // ResultText::sizeHint uses this as its floor, so an empty result still takes 100 px.
    resultText_->setMinimumHeight(100);
    // Insets the text by the style's left layout margin so it lines up with the rest of the page.
    resultText_->document()->setDocumentMargin(style()->pixelMetric(QStyle::PM_LayoutLeftMargin));
    box->addWidget(resultText_);
    layout()->addWidget(section);
}

void TranscriptionView::buildErrorBanner() {
    // Dismissing clears the error in the view model; its errorChanged then runs refresh(), which
    // passes the banner an empty message.
    errorBanner_ = new ui::ErrorBanner([this] { viewModel_.dismissError(); }, this);
    layout()->addWidget(errorBanner_);
}

bool TranscriptionView::effectiveModelLoaded() const {
    // Parakeet reports its load state through the manager; any other engine uses the view model's
    // flag.
    if (activeModelManager_.activeEngine() == TranscriptionEngineKind::parakeet)
        return activeModelManager_.parakeetModelLoaded();
    return viewModel_.isModelLoaded();
}

std::optional<QString> TranscriptionView::loadingModelName() const {
    if (activeModelManager_.activeEngine() == TranscriptionEngineKind::parakeet) {
        // Parakeet's name comes from its fixed version, and only while the manager says it is
        // loading.
        if (!activeModelManager_.parakeetLoading()) return std::nullopt;
        return QString::fromStdString(modelDisplayName(TranscriptionEngineKind::parakeet,
                                                       ActiveModelManager::parakeetVersion));
    }
    // Otherwise the view model names the file being loaded, or nothing when no load is in
    // progress.
    const auto& file = viewModel_.loadingModelName();
    if (!file) return std::nullopt;
    return QString::fromStdString(modelDisplayName(TranscriptionEngineKind::whisper, *file));
}

void TranscriptionView::refresh() {
    // Spelled out once and used in both the accessibility text and the "Or hold" hint.
    const auto hotkeyName = QString::fromStdString(spelledOutName(viewModel_.hotkeyPreset()));

    // Hidden only when authorized; every other status shows the card.
    accessibilitySection_->setVisible(viewModel_.accessibilityStatus() !=
                                      AccessibilityPermissionStatus::authorized);
    activeLabel_->setVisible(viewModel_.isHotkeyListening());
    activeIcon_->setVisible(viewModel_.isHotkeyListening());
    accessibilityText_->setText(
        tr("To use %1 as a global hotkey for push-to-talk, Parlowen needs an X11 session (or "
           "XWayland) with XInput 2.")
            .arg(hotkeyName));

    // The box follows hasPermission(), while its parts follow micPermissionStatus(): with no
    // permission and an authorized status, the box shows with its text and both buttons hidden.
    const bool permission = viewModel_.hasPermission();
    micBox_->setVisible(!permission);
    const auto status = viewModel_.micPermissionStatus();
    micText_->setVisible(status != MicrophonePermissionStatus::authorized);
    micText_->setText(status == MicrophonePermissionStatus::denied
                          ? tr("Permission was denied. Enable the microphone in your sound "
                               "settings, then restart the app.")
                          : tr("Click to request microphone access."));
    // Request only while the system has not asked yet, Open Settings only after a denial; the two
    // never show together.
    requestPermissionButton_->setVisible(status == MicrophonePermissionStatus::notDetermined);
    micSettingsButton_->setVisible(status == MicrophonePermissionStatus::denied);

    const bool modelLoaded = effectiveModelLoaded();
    const bool hotkeyActive = viewModel_.isHotkeyActive();
    // Transcribing wins over recording when both flags are set.
    if (viewModel_.isTranscribing()) {
        controlRow_->setCurrentWidget(transcribingRow_);
    } else if (viewModel_.isRecording()) {
        controlRow_->setCurrentWidget(recordingRow_);
        recordingLabel_->setText(hotkeyActive ? tr("Recording (Hotkey)...") : tr("Recording..."));
        // Recording by hotkey ends on release, so it gets the hint; recording started by the
        // button gets Stop instead.
        releaseHint_->setVisible(hotkeyActive);
        stopButton_->setVisible(!hotkeyActive);
    } else {
        controlRow_->setCurrentWidget(idleRow_);
    }
    startButton_->setEnabled(modelLoaded && permission);
    // A loaded model never shows the loading notice, and the name is looked up only while none is
    // loaded.
    const auto loading = modelLoaded ? std::nullopt : loadingModelName();
    if (loading) loadingTitle_->setText(tr("Loading %1...").arg(*loading));
    loadingNotice_->setVisible(loading.has_value());
    // Example: Parakeet active and still loading gives a name, so the loading notice shows and
    // this one stays hidden; with no name and nothing recording or transcribing, this one shows.
    modelNotice_->setVisible(!modelLoaded && !loading && !viewModel_.isRecording() &&
                             !viewModel_.isTranscribing());
    hotkeyHint_->setVisible(viewModel_.isHotkeyListening() && modelLoaded && permission);
    hotkeyHint_->setText(tr("Or hold %1").arg(hotkeyName));
    // A QStackedWidget's size hint is its tallest page's, so the row is fixed to the current
    // page's height to avoid reserving empty space under the shorter rows.
    controlRow_->setFixedHeight(controlRow_->currentWidget()->sizeHint().height());

    const auto& text = viewModel_.transcription();
    copyButton_->setVisible(!text.empty());
    const QString shown = QString::fromStdString(text);
    // setPlainText resets the cursor, selection and scroll, so it runs only when the text differs
    // and a refresh for an unrelated signal keeps the user's selection.
    if (resultText_->toPlainText() != shown) resultText_->setPlainText(shown);

    const auto& error = viewModel_.error();
    errorBanner_->setMessage(error ? QString::fromStdString(*error) : QString());
}

void TranscriptionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The models folder may have changed while the page was away.
    viewModel_.modelService()->refreshAvailableModels();
}

}  // namespace parlowen
