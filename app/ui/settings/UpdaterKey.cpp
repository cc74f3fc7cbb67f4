/*
 * Keeps an updater pointer as an untyped widget property and finds it by walking up the parent
 * chain, so the nearest widget holding it wins.
 */
#include "UpdaterKey.hpp"

#include <QVariant>

namespace parlowen {

namespace {
constexpr const char* kProperty = "parlowen.updater";
}

void setEnvironmentUpdater(QWidget* root, platform::update::Updater* updater) {
    root->setProperty(kProperty, QVariant::fromValue(static_cast<void*>(updater)));
}

platform::update::Updater* environmentUpdater(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kProperty);
        // A property that was set to null still stops the search and yields null.
        if (value.isValid()) return static_cast<platform::update::Updater*>(value.value<void*>());
    }
    return nullptr;
}

}  // namespace parlowen
