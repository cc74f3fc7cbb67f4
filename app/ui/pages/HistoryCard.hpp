#pragma once
// One saved transcript on the History page: its text, then the date, word count and model, with
// copy and delete buttons. It reports the clicks; the page decides what they do.
#include <QFrame>

#include <functional>
#include <string>

#include "quorvale/core/types.hpp"

class QLabel;
class QToolButton;

namespace parlowen {

class HistoryCard : public QFrame {
    Q_OBJECT

  public:
    HistoryCard(quorvale::core::Transcript transcript, std::function<void()> onDelete,
                std::function<void()> onCopy, QWidget* parent = nullptr);

    const quorvale::core::Transcript& transcript() const { return transcript_; }

    // The creation time as shown: the stored ISO-8601 time (with or without fractional
    // seconds) as the locale's medium date and short time in the local time zone, or the
    // stored text unchanged when it is not such a time.
    static QString formattedDate(const std::string& createdAt);

    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    quorvale::core::Transcript transcript_;
    std::function<void()> onDelete_;
    std::function<void()> onCopy_;
};

}  // namespace parlowen
