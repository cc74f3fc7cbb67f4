#pragma once
// A row of controls that goes on in a further line where the width runs out, as Qt's flow
// layout example does: a bar of many controls stays one row in a wide window and still fits a
// narrow one, instead of holding the window wide. Items keep their natural width (never less
// than their least; one that expands horizontally needs only its least to share a line); on
// each line the spare room goes to the items that expand horizontally, else to the stretch
// point, so what follows the stretch stays on the right; where it does not fit beside what
// precedes the stretch, it starts a line of its own. Items are centred vertically in their
// line.
#include <QLayout>
#include <QList>

namespace parlowen::ui {

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    void addWidget(QWidget* widget) { QLayout::addWidget(widget); }
    // A group that never splits across lines.
    void addLayout(QLayout* layout);
    // Where the spare room of a line goes; what is added after it sits on the right.
    void addStretch();
    // Between two lines; the spacing between items on a line is spacing().
    void setLineSpacing(int spacing) { lineSpacing_ = spacing; }

    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    // As wide as the widest item, as tall as the lines are at that width.
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Places the items in `rect` (or only measures); returns the height used.
    int arrange(const QRect& rect, bool place) const;
    int itemSpacing() const;

    QList<QLayoutItem*> items_;
    int stretchAt_ = -1;
    int lineSpacing_ = -1;
};

}  // namespace parlowen::ui
