#pragma once
// A page whose content comes with a later version: its title and a short note on what it
// will hold.
#include <QWidget>

namespace parlowen {

class PlaceholderPage : public QWidget {
    Q_OBJECT

  public:
    PlaceholderPage(const QString& title, const QString& note, QWidget* parent = nullptr);
};

}  // namespace parlowen
