// Colours worked out from the palette, so that a dark palette gets colours
// of its own: readable text (a contrast of at least 4.5:1), tints that keep
// their hue on either kind of palette.
#pragma once

#include <QColor>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace PaletteColours {

// The contrast ratio of two colours (1 to 21) by their relative luminance.
inline double Contrast(const QColor& a, const QColor& b)
{
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QColor Mix(const QColor& a, const QColor& b, double t)
{
    auto m = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(static_cast<float>(m(a.redF(), b.redF())), static_cast<float>(m(a.greenF(), b.greenF())),
                            static_cast<float>(m(a.blueF(), b.blueF())));
}

// A palette whose text is light on a dark ground.
inline bool IsDark(const QPalette& p)
{
    return p.color(QPalette::Active, QPalette::Base).lightness() < 128 ||
           p.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

// The colour nearest to want (going towards fg) that reads on bg with a
// contrast of at least minimum; fg itself when even that does not.
inline QColor Readable(const QColor& want, const QColor& fg, const QColor& bg, double minimum = 4.5)
{
    if (Contrast(want, bg) >= minimum)
        return want;
    for (int k = 1; k <= 20; ++k) {
        const QColor c = Mix(want, fg, k / 20.0);
        if (Contrast(c, bg) >= minimum)
            return c;
    }
    return fg;
}

// A quieter text colour (as for an inactive tab) that still reads on bg.
inline QColor QuietText(const QColor& fg, const QColor& bg)
{
    return Readable(Mix(fg, bg, 0.5), fg, bg);
}

// A background tint of that hue under the palette's text: the colour as it
// is on a light palette; on a dark one the hue over the base, dark enough
// that the text keeps a contrast of 4.5:1.
inline QColor Tint(const QPalette& p, const QColor& light)
{
    const QColor text = p.color(QPalette::Active, QPalette::Text);
    const QColor base = p.color(QPalette::Active, QPalette::Base);
    if (!IsDark(p))
        return Contrast(light, text) >= 4.5 ? light : Readable(light, base, text);
    const QColor c = Mix(base, light, 0.3);
    return Readable(c, base, text);
}

}  // namespace PaletteColours
