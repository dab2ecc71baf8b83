// The fonts of the window: the 12-pixel dialog face of the tab strip and the
// detail views, with fall-backs for systems without it.
#pragma once

#include <QFont>

inline QFont DialogFont12()
{
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    return f;
}
