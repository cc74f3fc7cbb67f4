/*
 * Produces page icons tinted in a given colour. Three names come from the icon layer and are
 * recoloured, while every other name is drawn with a painter on a 64-pixel transparent canvas in a
 * 64-unit coordinate space. A name that draw() does not recognise yields a fully transparent icon
 * rather than an empty QIcon.
 */
#include "PageSymbols.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

#include "ui/Icons.hpp"

namespace parlowen::ui {

namespace {

// Every coordinate below assumes this 64 by 64 grid.
constexpr int kSize = 64;  // drawn large, scaled down crisply by QIcon

QPixmap draw(const QString& name, const QColor& colour) {
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen 6 units wide with round caps and joins; the outlines below stay at least 3 units
    // inside the edges so the stroke is not clipped.
    QPen pen(colour, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The shared disc, spanning 6 to 58 on each axis, for the filled symbols.
    const QRectF circle(6, 6, 52, 52);
    // The Clear composition mode erases every pixel the mark covers, so the pen colour inside
    // (black) does not matter. SourceOver is restored so later drawing paints normally.
    auto knockout = [&](const std::function<void()>& mark) {
        // A mark cut out of a filled shape, like the filled symbols of the desktop.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        mark();
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    };
    if (name == "magnifyingglass") {
        p.drawEllipse(QRectF(8, 8, 36, 36));
        // A handle 18 units long, running from the lens's lower right toward the corner.
        p.drawLine(QPointF(38, 38), QPointF(56, 56));
    } else if (name == "xmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(circle);
        knockout([&] {
            p.setPen(QPen(Qt::black, 6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(22, 22), QPointF(42, 42));
            p.drawLine(QPointF(42, 22), QPointF(22, 42));
        });
    } else if (name == "calendar") {
        p.drawRoundedRect(QRectF(8, 12, 48, 44), 6, 6);
        // A bar below the top edge separates the header; the two short lines rising above the
        // frame are the binding rings.
        p.drawLine(QPointF(8, 26), QPointF(56, 26));
        p.drawLine(QPointF(20, 6), QPointF(20, 16));
        p.drawLine(QPointF(44, 6), QPointF(44, 16));
    } else if (name == "text.word.spacing") {
        p.drawLine(QPointF(8, 20), QPointF(24, 20));
        p.drawLine(QPointF(36, 20), QPointF(56, 20));
        p.drawLine(QPointF(8, 34), QPointF(30, 34));
        p.drawLine(QPointF(40, 34), QPointF(56, 34));
        p.drawLine(QPointF(8, 48), QPointF(20, 48));
        p.drawLine(QPointF(30, 48), QPointF(48, 48));
    } else if (name == "cpu") {
        // The chip body, from 16 to 48, with a smaller core inside. Three pins on each side, at
        // 24, 32 and 40, bridge the gap from the canvas edge to the body.
        p.drawRoundedRect(QRectF(16, 16, 32, 32), 4, 4);
        p.drawRect(QRectF(26, 26, 12, 12));
        for (int x : {24, 32, 40}) {
            p.drawLine(QPointF(x, 6), QPointF(x, 14));
            p.drawLine(QPointF(x, 50), QPointF(x, 58));
            p.drawLine(QPointF(6, x), QPointF(14, x));
            p.drawLine(QPointF(50, x), QPointF(58, x));
        }
    } else if (name == "folder") {
        QPainterPath path;
        path.moveTo(6, 16);
        path.lineTo(24, 16);
        path.lineTo(30, 22);
        path.lineTo(58, 22);
        path.lineTo(58, 52);
        path.lineTo(6, 52);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(14, 14, 36, 36));
    } else if (name == "info.circle" || name == "info.circle.fill") {
        const bool filled = name.endsWith(".fill");
        if (filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
        }
        // The outline version uses a smaller circle (8 to 56) so its 6-unit stroke stays inside
        // the canvas.
        p.drawEllipse(filled ? circle : QRectF(8, 8, 48, 48));
        auto mark = [&] {
            p.setPen(QPen(filled ? QColor(Qt::black) : colour, 6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(32, 30), QPointF(32, 46));
            // With a round-cap pen 6 wide, the point draws as a dot.
            p.drawPoint(QPointF(32, 19));
        };
        if (filled) {
            knockout(mark);
        } else {
            mark();
        }
    } else if (name == "exclamationmark.triangle.fill") {
        QPainterPath path;
        path.moveTo(32, 6);
        path.lineTo(60, 56);
        path.lineTo(4, 56);
        path.closeSubpath();
        // Stroking the filled triangle with round joins rounds its corners.
        p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(colour);
        p.drawPath(path);
        knockout([&] {
            p.setPen(QPen(Qt::black, 6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(32, 24), QPointF(32, 38));
            p.drawPoint(QPointF(32, 48));
        });
    }
    return pixmap;
}

}  // namespace

QIcon pageSymbol(const QString& name, const QColor& colour) {
    // These three come from the icon layer. SourceIn keeps each pixel's alpha and replaces its
    // colour, so the outline takes on `colour`.
    if (name == "doc.on.doc" || name == "trash" || name == "clock.arrow.circlepath") {
        // The icon layer's symbol, recoloured: these are one-colour outlines.
        QPixmap pixmap = platform::ui::symbolIcon(name).pixmap(kSize, kSize);
        // When the icon layer has no image for the name, an empty QIcon is returned.
        if (pixmap.isNull()) return {};
        QPainter p(&pixmap);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pixmap.rect(), colour);
        p.end();
        return QIcon(pixmap);
    }
    return QIcon(draw(name, colour));
}

}  // namespace parlowen::ui
