#pragma once
// The updater as a value of a window's environment: the application puts it on the main
// window, and a page finds it through its ancestors. None when nobody put one there.
#include <QWidget>

namespace platform::update {
class Updater;
}

namespace parlowen {

void setEnvironmentUpdater(QWidget* root, platform::update::Updater* updater);
platform::update::Updater* environmentUpdater(const QWidget* widget);

}  // namespace parlowen
