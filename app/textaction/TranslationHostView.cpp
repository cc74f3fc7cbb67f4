/*
 * Connects the model's configurationChanged to the service: whenever a configuration is present, a
 * session is prepared for it and the session is handed back to the model.
 */
#include "textaction/TranslationHostView.hpp"

namespace parlowen {

TranslationHostView::TranslationHostView(
    TranslationHostModel* model, std::shared_ptr<platform::translation::TranslationService> service,
    QObject* parent)
    : QObject(parent), model_(model), service_(std::move(service)) {
    connect(model, &TranslationHostModel::configurationChanged, this, [this] {
        if (!model_ || !model_->configuration()) return;
        // The session may arrive after the model is gone; the QPointer copy makes such a late
        // callback do nothing.
        QPointer<TranslationHostModel> model = model_;
        service_->prepareSession(
            *model_->configuration(),
            [model](std::shared_ptr<platform::translation::TranslationSession> session) {
                if (model) model->handleSession(session);
            });
    });
}

}  // namespace parlowen
