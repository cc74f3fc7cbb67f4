#pragma once
// Small look helpers shared by the pages: the secondary text colour, tinted rounded cards and
// the title font, all derived from the desktop's palette and fonts.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <initializer_list>

class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QWidget;

namespace parlowen::ui {

// The colour for secondary text (captions, hints, section headings): the palette's text
// colour mixed with the window's, readable at 4.5:1 on the window, the base colour and lightly
// tinted cards.
QColor secondaryTextColor(const QWidget* widget);
// `from` with `share` (0 to 1) of `to` mixed in, opaque: a tint as it shows on `from`.
QColor mixed(const QColor& from, const QColor& to, double share);
// Draws a field's placeholder in the secondary colour: the palette's own placeholder colour
// reads at about 3.9:1.
void makeReadablePlaceholder(QWidget* field);
// A control's tooltip, which is also its name for screen readers: an icon-only button and a
// field without a label show no text of their own that could name them. Call it again when the
// tooltip changes.
void setTipAndName(QWidget* control, const QString& tip);
// A field's placeholder, drawn readable, which is also the field's name for screen readers when
// it has no label of its own; a trailing "..." is left out of the name.
void setPlaceholderAndName(QLineEdit* field, const QString& placeholder);
// Gives a label the secondary colour; with caption true also the smaller caption size.
void makeSecondary(QLabel* label, bool caption = false);
// A frame drawn as a rounded card (radius 8) filled with `tint` at 10 % opacity. Only the
// frame itself is styled, not its children.
void makeTintedCard(QFrame* frame, const QColor& tint);
// A filled, prominent button in the accent colour, or in `tint` when given. The fill is
// darkened where needed so that its text reads at 4.5:1, and the button's icon is drawn in
// the text's colour.
void makeProminent(QPushButton* button, const QColor& tint = {});
// WCAG 2 contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
// `fill`, darkened (for light text) or lightened (for dark text) until `text` on it reaches
// `ratio`.
QColor readableFill(const QColor& fill, const QColor& text, double ratio = 4.5);
// `tint` as the colour of small text in `widget`: mixed towards black on a light window
// (towards white on a dark one), no further than it takes to read at 4.5:1 where the captions
// do (the window, the base colour, cards tinted a tenth towards the text) and on each of
// `alsoOn`. Mixing keeps the hue: green stays green.
QColor readableTextColor(const QColor& tint, const QWidget* widget,
                         std::initializer_list<QColor> alsoOn = {});
// `tint` as the colour of a mark the user must see (an icon, the focus ring), as
// readableTextColor gives it for text, but at the 3:1 that such marks need.
QColor readableMarkColor(const QColor& tint, const QWidget* widget,
                         std::initializer_list<QColor> alsoOn = {});
// The icon at `size`, as it is where its own colours stand out from `widget`'s window colour
// at 3:1; else drawn in one colour that does, readableMarkColor of its strongest colour (a grey
// symbol made for light windows, on a dark one).
QPixmap readableIconPixmap(const QIcon& icon, int size, const QWidget* widget, qreal ratio = 1);
// What a card made with makeTintedCard shows in `widget`'s window colour.
QColor tintedCardFill(const QWidget* widget, const QColor& tint);
// The icon of a symbol, or of a close substitute when neither the theme nor the bundled set
// has the symbol itself.
QIcon symbolIconOr(const QString& symbol, const QString& substitute);
// A symbol's icon at `size`, drawn in one colour (unchanged when `tint` is invalid).
QPixmap tintedPixmap(const QIcon& icon, int size, const QColor& tint, qreal ratio = 1);
// Page titles: a larger, semibold variant of the desktop font.
void makeTitle(QLabel* label);

// Widens a question box so that its window title fits the window manager's title bar beside
// its buttons: a box sized to its short text alone gets its title cut ("Clear…istory").
void fitTitle(QMessageBox* box);
// The width fitTitle gives a box at the least.
int titleFitWidth(const QMessageBox* box);

// Says, in a window the user dismisses, that nothing could be opened and what to do instead
// (no settings tool, no file manager). The window is named "nothingOpened".
void explainNothingOpened(QWidget* parent, const QString& text);
// Runs `open`, which answers whether a tool was started; when none was, explains with `text`.
void openOrExplain(QWidget* parent, bool (*open)(), const QString& text);
// The explanation for the sound settings buttons.
QString noSoundSettingsText();

// The system colours the views name.
inline const QColor kBlue{0, 122, 255};
inline const QColor kOrange{255, 149, 0};
inline const QColor kRed{255, 59, 48};
inline const QColor kGreen{52, 199, 89};

}  // namespace parlowen::ui
