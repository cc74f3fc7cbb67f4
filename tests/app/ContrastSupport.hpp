#pragma once
// WCAG 2 contrast between two colours as they appear on screen (sRGB, opaque): text needs
// 4.5:1 against what it is drawn on, icons and other marks 3:1.
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace parlowen::testing {

inline double relativeLuminance(const QColor& colour) {
    auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The pixel of `area` that differs most from `background`: the ink of text or of an icon
// drawn there (antialiased edges only lower the contrast, so this is its core colour).
inline QColor inkIn(const QImage& shot, const QRect& area, const QColor& background) {
    QColor best = background;
    double bestRatio = 1.0;
    const QRect inside = area.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            const double ratio = contrastRatio(c, background);
            if (ratio > bestRatio) {
                bestRatio = ratio;
                best = c;
            }
        }
    }
    return best;
}

// The colour most of `area` is painted in: what the text there is drawn on. Of colours as
// common, the lowest ARGB value; none when the area is off the shot.
inline QColor backgroundOf(const QImage& shot, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[shot.pixel(x, y)];
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
}

// A dark desktop palette (Breeze Dark's colours): its highlight is light enough that white
// text on it reads at only about 2.5:1.
inline QPalette darkPalette() {
    QPalette p(QColor("#fcfcfc"), QColor("#31363b"), QColor("#474d54"), QColor("#1b1e20"),
               QColor("#3b4045"), QColor("#fcfcfc"), QColor("#ffffff"), QColor("#1b1e20"),
               QColor("#2a2e32"));
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Highlight, QColor("#3daee9"));
        p.setColor(group, QPalette::HighlightedText, QColor("#fcfcfc"));
        p.setColor(group, QPalette::AlternateBase, QColor("#232629"));
        p.setColor(group, QPalette::PlaceholderText, QColor("#a1a9b1"));
    }
    return p;
}

// A darker desktop palette, as qt6ct's "darker" scheme sets for Fusion: a near-black window,
// its fields lighter than it, and a deep blue highlight that is itself dark.
inline QPalette darkerPalette() {
    QPalette p;
    const std::pair<QPalette::ColorRole, const char*> colours[] = {
        {QPalette::WindowText, "#ffffff"},    {QPalette::Button, "#424245"},
        {QPalette::Light, "#979797"},         {QPalette::Midlight, "#5e5c5b"},
        {QPalette::Dark, "#302f2e"},          {QPalette::Mid, "#4a4947"},
        {QPalette::Text, "#ffffff"},          {QPalette::BrightText, "#ffffff"},
        {QPalette::ButtonText, "#ffffff"},    {QPalette::Base, "#3d3d3d"},
        {QPalette::Window, "#222020"},        {QPalette::Shadow, "#e7e4e0"},
        {QPalette::Highlight, "#12608a"},     {QPalette::HighlightedText, "#f9f9f9"},
        {QPalette::Link, "#0986d3"},          {QPalette::LinkVisited, "#a70b06"},
        {QPalette::AlternateBase, "#5c5b5a"}, {QPalette::ToolTipBase, "#3f3f36"},
        {QPalette::ToolTipText, "#ffffff"},   {QPalette::PlaceholderText, "#8fffffff"},
    };
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (const auto& [role, name] : colours) p.setColor(group, role, QColor(name));
    return p;
}

}  // namespace parlowen::testing
