#pragma once
// Follows the host model's configuration: each time it is set or invalidated, asks the
// translation service for a session and hands it to the model.
#include <QObject>
#include <QPointer>
#include <memory>

#include "textaction/TranslationHostModel.hpp"
#include "translation/TranslationService.hpp"

namespace parlowen {

class TranslationHostView : public QObject {
    Q_OBJECT
  public:
    TranslationHostView(TranslationHostModel* model,
                        std::shared_ptr<platform::translation::TranslationService> service,
                        QObject* parent = nullptr);

  private:
    QPointer<TranslationHostModel> model_;
    std::shared_ptr<platform::translation::TranslationService> service_;
};

}  // namespace parlowen
