#pragma once
// The Models page: one section per engine listing its models as cards, from which the user
// downloads, activates and deletes them, with a banner for failures.
#include <QWidget>

#include <memory>
#include <vector>

#include "models/TranscriptionEngineKind.hpp"
#include "ui/pages/ModelsViewModel.hpp"

class QLabel;
class QVBoxLayout;

namespace parlowen {

class ActiveModelManager;
class ManagedModelRow;
class TranscriptionViewModel;

class ModelsView : public QWidget {
    Q_OBJECT

  public:
    // Creates its own view model when none is given.
    ModelsView(TranscriptionViewModel& transcription, ActiveModelManager& activeModel,
               std::unique_ptr<ModelsViewModel> viewModel = nullptr, QWidget* parent = nullptr);
    ~ModelsView() override;

    ModelsViewModel& viewModel() const { return *viewModel_; }
    // The header button's refresh: catalogue, Parakeet files, Parakeet engine.
    void refresh();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild();

    TranscriptionViewModel& transcription_;
    ActiveModelManager& activeModel_;
    std::unique_ptr<ModelsViewModel> viewModel_;
    std::vector<TranscriptionEngineKind> engineOrder_ = {TranscriptionEngineKind::parakeet,
                                                         TranscriptionEngineKind::whisper};
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    // The cards shown, in the order of the page.
    std::vector<ManagedModelRow*> cards_;
};

}  // namespace parlowen
