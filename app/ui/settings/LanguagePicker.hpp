#pragma once
// The recognition language: "Auto-Detect", German and English, then the other languages by
// English name. The pop-up shows what `language` reads and hands a choice to its writer.
#include <QWidget>

#include <functional>
#include <string>

class QComboBox;

namespace parlowen {

struct LanguageBinding {
    std::function<std::string()> get;
    std::function<void(const std::string&)> set;
};

class LanguagePicker : public QWidget {
    Q_OBJECT

  public:
    explicit LanguagePicker(LanguageBinding language, QWidget* parent = nullptr);

    QComboBox* comboBox() const { return combo_; }
    // Shows the bound value again (after it changed elsewhere).
    void refresh();

  private:
    LanguageBinding language_;
    QComboBox* combo_ = nullptr;
};

}  // namespace parlowen
