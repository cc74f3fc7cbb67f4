/*
 * Builds the model step from a ModelsViewModel snapshot and keeps enough of it to update itself in
 * place. isModelReady, offeredModel and controlsFor choose among three layouts. shapeOf folds that
 * choice, the offered model, whether it is downloading, and the error or failure text into a
 * Shape, which the constructor stores and lays out. showInPlace later compares a fresh Shape with
 * the stored one: if they are equal it only pushes the progress into the card, and if they differ
 * it returns false so the caller builds a new step.
 */
#include "ModelDownloadStep.hpp"

#include <QLabel>
#include <QPushButton>

#include "ui/ViewStyle.hpp"
#include "ui/onboarding/OnboardingModelCard.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {

namespace {

OnboardingStepContent content() {
    return {"square.stack.3d.up.fill",
            64,
            ui::kGreen,
            QObject::tr("Download a Model"),
            OnboardingStepContent::TitleStyle::titleSemibold,
            QObject::tr("Download a transcription model to get started.\nSmaller models are "
                        "faster, larger are more accurate.")};
}

}  // namespace

bool ModelDownloadStep::isModelReady(
    const std::vector<quorvale::core::ModelInfoWithStatus>& models) {
    // True as soon as one entry is downloaded; an empty list gives false.
    return std::any_of(models.begin(), models.end(), [](const auto& m) { return m.is_downloaded; });
}

std::optional<quorvale::core::ModelInfoWithStatus> ModelDownloadStep::offeredModel(
    const std::vector<quorvale::core::ModelInfoWithStatus>& models) {
    for (const auto& m : models) {
        // Catalogue order decides: the first entry with "base" anywhere in its file name that is
        // not downloaded, returned as a copy.
        if (m.file_name.find("base") != std::string::npos && !m.is_downloaded) return m;
    }
    return std::nullopt;
}

ModelDownloadStep::Controls ModelDownloadStep::controlsFor(
    const std::vector<quorvale::core::ModelInfoWithStatus>& models) {
    // A downloaded model wins over an offer: a list with one downloaded model and one base model
    // not on disk gives ready.
    if (isModelReady(models)) return Controls::ready;
    if (offeredModel(models)) return Controls::offer;
    return Controls::empty;
}

ModelDownloadStep::Shape ModelDownloadStep::shapeOf(const ModelsViewModel& viewModel,
                                                    const std::optional<QString>& failure) {
    // Fields the chosen controls do not use stay at their defaults, so a failure text that changes
    // while the step shows ready or offer leaves the shape equal.
    Shape shape;
    shape.controls = controlsFor(viewModel.models);
    if (shape.controls == Controls::offer) {
        shape.offered = offeredModel(viewModel.models);
        // offered is set here because controls is offer only when offeredModel found one. Only a
        // download of the offered file counts, so a download of another model leaves downloading
        // false.
        shape.downloading = viewModel.downloadingModel == shape.offered->file_name;
        // The view model's error is kept only while the offered model is not downloading, so no
        // error shows beside a running download.
        if (!shape.downloading) shape.error = viewModel.error;
    } else if (shape.controls == Controls::empty) {
        shape.failure = failure;
    }
    return shape;
}

bool ModelDownloadStep::showInPlace(const ModelsViewModel& viewModel,
                                    const std::optional<QString>& failure) {
    // The defaulted == compares every field, including the whole offered model and both texts, so
    // any of them changing means a rebuild.
    if (shapeOf(viewModel, failure) != shape_) return false;
    // card_ exists only in the offer layout; on a card made without a download running,
    // setProgress does nothing.
    if (card_) card_->setProgress(viewModel.downloadProgress);
    return true;
}

ModelDownloadStep::ModelDownloadStep(ModelsViewModel& viewModel, std::function<void()> onNext,
                                     std::optional<QString> failure, QWidget* parent)
    : OnboardingStep(content(), parent), shape_(shapeOf(viewModel, failure)) {
    setObjectName("modelDownloadStep");
    switch (shape_.controls) {
        case Controls::ready: {
            addControl(grantedLabel(tr("Model ready!")));
            auto* next = primaryButton(tr("Continue"), 120, std::move(onNext));
            next->setObjectName("continue");
            addControl(next);
            setMainButton(next);
            break;
        }
        case Controls::offer: {
            const auto& model = *shape_.offered;
            const std::string fileName = model.file_name;
            // The download and cancel lambdas hold a raw pointer to the view model, so the view
            // model must outlive the card. The file name is copied by value.
            ModelsViewModel* vm = &viewModel;
            auto* card = new OnboardingModelCard(
                model, shape_.downloading, viewModel.downloadProgress,
                [vm, fileName] { vm->downloadModel(fileName); },
                [vm] { vm->cancelWhisperDownload(); }, this);
            card_ = card;
            addControl(card);
            // A failed download says why, beside the button that tries again.
            if (shape_.error) {
                // Long dotted names may break after their dots, so nothing runs off the card.
                QString text = QString::fromStdString(*shape_.error);
                text.replace(QLatin1Char('.'), QStringLiteral(".\u200B"));
                text.replace(QLatin1Char('('), QStringLiteral("(\u200B"));
                auto* error = new QLabel(text, this);
                error->setObjectName("downloadError");
                error->setTextFormat(Qt::PlainText);
                error->setWordWrap(true);
                error->setMargin(8);
                // The fixed width matches the card. With the width known, heightForWidth gives the
                // wrapped height, and using it as the minimum height keeps the layout from
                // squeezing the label.
                error->setFixedWidth(OnboardingModelCard::maximumCardWidth);
                error->setMinimumHeight(error->heightForWidth(error->width()));
                ui::makeTintedCard(error, ui::kRed);
                addControl(error);
            }
            auto* skip = plainButton(tr("Skip - I'll download later"), std::move(onNext));
            skip->setObjectName("skip");
            addControl(skip);
            // "Download"; while it runs "Cancel", which Return does not press by accident.
            if (auto* download = card->findChild<QPushButton*>("downloadButton")) {
                setMainButton(download);
            } else if (auto* cancel = card->findChild<QPushButton*>("cancelDownload")) {
                setMainButton(cancel, false);
            }
            break;
        }
        case Controls::empty: {
            // With no failure text this reads "Loading models...". The empty alignment lets the
            // wrapping label take the column's full width instead of its own hint.
            auto* text = new QLabel(shape_.failure.value_or(tr("Loading models...")), this);
            text->setObjectName("loadingText");
            text->setTextFormat(Qt::PlainText);
            text->setAlignment(Qt::AlignCenter);
            text->setWordWrap(true);
            ui::makeSecondary(text);
            addControl(text, {});
            auto* skip = plainButton(tr("Skip"), std::move(onNext));
            skip->setObjectName("skip");
            addControl(skip);
            // Skip is the only button here, so it is the main button and Return skips.
            setMainButton(skip);
            break;
        }
    }
}

}  // namespace parlowen
