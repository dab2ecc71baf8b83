/*
 * Turns fixed drawing steps into QIcon and QImage objects, along two separate paths. For a single
 * icon, a draw function is passed to FromPainter, which runs it on a transparent pixmap. For the
 * toolbar, ToolbarStrip paints ten cells side by side on a grey ground, ReplaceButtonFace swaps
 * that exact grey for the caller's colour, and ToolbarIcon cuts one cell out of each of three
 * strips and masks the colour away. The grey therefore links the steps and has to stay identical
 * in drawing and replacing. Nothing is cached: each call draws again.
 */
#include "ui/Icons.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace Icons {
namespace {

QPixmap Canvas(int size)
{
    QPixmap pm(size, size);
    // A new QPixmap has undefined content, so it must be filled before anything is drawn on it.
    pm.fill(Qt::transparent);
    return pm;
}

// Draw is a plain function pointer, so a drawing function can carry no state of its own. Its
// coordinates must suit size, as nothing is scaled here.
QIcon FromPainter(int size, void (*draw)(QPainter&))
{
    QPixmap pm = Canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    // The painter has to let go of the pixmap before the icon takes it over.
    p.end();
    return QIcon(pm);
}

void DrawInformation(QPainter& p)
{
    // A blue speech bubble with a white letter i.
    QPainterPath bubble;
    bubble.addEllipse(QRectF(1, 1, 14, 11));
    QPolygonF tail;
    tail << QPointF(4, 10) << QPointF(3, 15) << QPointF(8, 11);
    bubble.addPolygon(tail);
    p.setPen(QPen(QColor(20, 70, 160), 1));
    p.setBrush(QColor(50, 110, 210));
    // The ellipse and the tail overlap. Under the path's default odd-even rule the overlap would
    // stay unfilled and the inner edges would be stroked; simplified() merges both into one
    // outline.
    p.drawPath(bubble.simplified());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(7, 2.5, 2, 2));
    p.drawRect(QRectF(7, 5.5, 2, 5));
}

void DrawReader(QPainter& p)
{
    // A card terminal with a keypad.
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(200, 200, 210));
    // Edges lie on half coordinates because a pen one unit wide then covers exactly one pixel
    // column or row: the left edge at 2.5 fills 2 to 3. On whole numbers, antialiasing would smear
    // it over two.
    p.drawRoundedRect(QRectF(2.5, 3.5, 11, 12), 2, 2);
    p.setBrush(QColor(120, 200, 120));
    p.drawRect(QRectF(4.5, 5, 7, 3));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            p.drawRect(QRectF(4.5 + c * 2.5, 10 + r * 2.3, 1.6, 1.5));
    p.setBrush(QColor(230, 180, 40));
    p.drawRect(QRectF(5, 0.5, 6, 3));
}

void DrawManufacturer(QPainter& p)
{
    // A folder with a person card.
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(240, 200, 80));
    QPolygonF folder;
    folder << QPointF(1.5, 4) << QPointF(6, 4) << QPointF(7.5, 5.5) << QPointF(14.5, 5.5) << QPointF(14.5, 14.5)
           << QPointF(1.5, 14.5);
    p.drawPolygon(folder);
    p.setPen(QPen(QColor(80, 80, 80), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(5.5, 7.5, 8, 6));
    p.setBrush(QColor(70, 120, 200));
    p.drawEllipse(QRectF(6.5, 8.5, 2.5, 2.5));
    p.drawLine(QPointF(10, 9.5), QPointF(12.5, 9.5));
    p.drawLine(QPointF(10, 11.5), QPointF(12.5, 11.5));
}

void DrawProduct(QPainter& p)
{
    // A stack of cards.
    const QColor colours[] = {QColor(200, 60, 60), QColor(60, 150, 60), QColor(60, 90, 200)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(QColor(40, 40, 40), 1));
        p.setBrush(colours[i]);
        // Each card is shifted by 1.5 to the right and 3 down and covers part of the one before.
        // The last one starts at (4.5, 8.5), so the chip drawn after the loop lies on it.
        p.drawRoundedRect(QRectF(1.5 + i * 1.5, 2.5 + i * 3, 11, 7), 1.5, 1.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 190, 60));
    p.drawRect(QRectF(6, 10.5, 3, 2.5));
}

// Each cube is a front square with a slanted top reaching 2 units up and 2 to the right; the right
// side is not drawn. The upper cube comes last because its front, down to y = 9.5, must cover part
// of the lower tops, which begin at 8.5.
void DrawRegistryPath(QPainter& p)
{
    // Green cubes.
    auto cube = [&p](qreal x, qreal y) {
        p.setPen(QPen(QColor(20, 90, 20), 1));
        p.setBrush(QColor(80, 180, 80));
        p.drawRect(QRectF(x, y, 5, 5));
        p.setBrush(QColor(140, 220, 140));
        QPolygonF top;
        top << QPointF(x, y) << QPointF(x + 2, y - 2) << QPointF(x + 7, y - 2) << QPointF(x + 5, y);
        p.drawPolygon(top);
    };
    cube(1.5, 10.5);
    cube(8.5, 10.5);
    cube(5, 4.5);
}

void DrawService(QPainter& p)
{
    // Gears.
    auto gear = [&p](QPointF c, qreal r, QColor col) {
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(col);
        QPolygonF teeth;
        // Sixteen points, 22.5 degrees apart, alternate between the full radius and 72 % of it,
        // which gives eight teeth. For r = 5.5 the inner points lie at 3.96.
        for (int i = 0; i < 16; ++i) {
            const qreal a = i * 3.14159265 / 8;
            const qreal rr = (i % 2) ? r : r * 0.72;
            teeth << QPointF(c.x() + rr * std::cos(a), c.y() + rr * std::sin(a));
        }
        p.drawPolygon(teeth);
        p.setBrush(Qt::white);
        p.drawEllipse(c, r * 0.25, r * 0.25);
    };
    gear(QPointF(6, 6), 5.5, QColor(150, 150, 160));
    gear(QPointF(11.5, 11.5), 4, QColor(190, 170, 90));
}

void DrawProgram(QPainter& p)
{
    // DrawReader works in a 16-unit square; doubling the scale fills the 32-pixel canvas. Shapes
    // and pen widths are scaled as geometry, so the edges stay sharp.
    p.scale(2, 2);
    DrawReader(p);
}

// ReplaceButtonFace tests for the same value with literal numbers, so both places must change
// together.
const QColor kGrey(192, 192, 192);

// Draws one image within a cell of 24 x 24 units whose origin the caller has set. It leaves pen,
// brush and font changed, so the caller must save and restore the painter.
void DrawToolbarImage(QPainter& p, int index, bool disabled, bool hot)
{
    const QColor ink = disabled ? QColor(128, 128, 128) : QColor(0, 0, 0);
    // Disabled takes precedence over hot: every fill becomes one grey, whatever colour was asked
    // for. White areas bypass this function and use a lighter grey, 176, so that paper still
    // stands out from the 160 around it.
    auto fill = [&](QColor c) { return disabled ? QColor(160, 160, 160) : (hot ? c.lighter(115) : c); };
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1));
    switch (index) {
    case kNew: {
        QPolygonF page;
        page << QPointF(6.5, 3.5) << QPointF(14.5, 3.5) << QPointF(18.5, 7.5) << QPointF(18.5, 20.5)
             << QPointF(6.5, 20.5);
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawPolygon(page);
        p.drawPolyline(QPolygonF() << QPointF(14.5, 3.5) << QPointF(14.5, 7.5) << QPointF(18.5, 7.5));
        break;
    }
    case kOpen: {
        p.setBrush(fill(QColor(240, 200, 80)));
        p.drawPolygon(QPolygonF() << QPointF(3.5, 6.5) << QPointF(9.5, 6.5) << QPointF(11.5, 8.5) << QPointF(18.5, 8.5)
                                  << QPointF(18.5, 19.5) << QPointF(3.5, 19.5));
        p.setBrush(fill(QColor(250, 225, 130)));
        p.drawPolygon(QPolygonF() << QPointF(6.5, 11.5) << QPointF(21.5, 11.5) << QPointF(18.5, 19.5)
                                  << QPointF(3.5, 19.5));
        break;
    }
    case kSave: {
        p.setBrush(fill(QColor(60, 90, 180)));
        p.drawRect(QRectF(4.5, 4.5, 15, 15));
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawRect(QRectF(7.5, 4.5, 9, 6));
        p.setBrush(fill(QColor(200, 200, 200)));
        p.drawRect(QRectF(8.5, 13.5, 7, 6));
        break;
    }
    case kCut: {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(fill(QColor(60, 60, 60)), 1.6));
        p.drawLine(QPointF(8, 3), QPointF(14.5, 14));
        p.drawLine(QPointF(16, 3), QPointF(9.5, 14));
        p.setPen(QPen(fill(QColor(200, 40, 40)), 1.6));
        p.drawEllipse(QPointF(8, 17), 3, 3);
        p.drawEllipse(QPointF(16, 17), 3, 3);
        break;
    }
    case kCopy: {
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawRect(QRectF(4.5, 3.5, 10, 12));
        p.drawRect(QRectF(9.5, 8.5, 10, 12));
        // Gives text lines at y = 11.5, 14.5 and 17.5, all inside the front sheet, which spans 8.5
        // to 20.5.
        for (int y = 11; y <= 17; y += 3)
            p.drawLine(QPointF(11.5, y + 0.5), QPointF(17.5, y + 0.5));
        break;
    }
    case kPaste: {
        p.setBrush(fill(QColor(170, 120, 60)));
        p.drawRoundedRect(QRectF(4.5, 5.5, 13, 15), 1, 1);
        p.setBrush(fill(QColor(210, 210, 210)));
        p.drawRect(QRectF(8.5, 3.5, 5, 4));
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawRect(QRectF(10.5, 10.5, 9, 10));
        break;
    }
    case kStart: {
        p.setBrush(fill(QColor(30, 160, 50)));
        p.drawPolygon(QPolygonF() << QPointF(7.5, 4.5) << QPointF(19.5, 12) << QPointF(7.5, 19.5));
        break;
    }
    case kStop: {
        p.setBrush(fill(QColor(200, 30, 30)));
        p.drawRoundedRect(QRectF(6.5, 6.5, 11, 11), 1.5, 1.5);
        break;
    }
    case kPrint: {
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawRect(QRectF(7.5, 3.5, 9, 6));
        p.setBrush(fill(QColor(150, 150, 150)));
        p.drawRoundedRect(QRectF(3.5, 9.5, 17, 8), 1.5, 1.5);
        p.setBrush(disabled ? QColor(176, 176, 176) : Qt::white);
        p.drawRect(QRectF(7.5, 14.5, 9, 6));
        p.setBrush(fill(QColor(40, 200, 40)));
        p.drawEllipse(QPointF(17.5, 12), 1, 1);
        break;
    }
    case kAbout: {
        p.setBrush(fill(QColor(50, 110, 210)));
        p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
        // Text is drawn in the pen's colour, so this sets the colour of the question mark.
        p.setPen(QPen(disabled ? QColor(200, 200, 200) : Qt::white, 2.2));
        QFont f = p.font();
        f.setPixelSize(13);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(3.5, 3.5, 17, 17), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    // An index outside the ten images leaves the cell blank.
    default: break;
    }
}

}  // namespace

QIcon Information()
{
    return FromPainter(16, DrawInformation);
}
QIcon Reader()
{
    return FromPainter(16, DrawReader);
}
QIcon Manufacturer()
{
    return FromPainter(16, DrawManufacturer);
}
QIcon Product()
{
    return FromPainter(16, DrawProduct);
}
QIcon RegistryPath()
{
    return FromPainter(16, DrawRegistryPath);
}
QIcon Service()
{
    return FromPainter(16, DrawService);
}
QIcon Program()
{
    return FromPainter(32, DrawProgram);
}

QImage ToolbarStrip(Strip which)
{
    QImage strip(24 * kToolbarImages, 24, QImage::Format_RGB888);
    strip.fill(kGrey);
    QPainter p(&strip);
    for (int i = 0; i < kToolbarImages; ++i) {
        // Without save and restore the translations would add up from cell to cell. Image 6
        // (kStart) has to begin at x = 144. The clip is set after the translation, so it is in
        // cell coordinates and keeps strokes out of the neighbouring images.
        p.save();
        p.translate(24 * i, 0);
        p.setClipRect(0, 0, 24, 24);
        DrawToolbarImage(p, i, which == Strip::Disabled, which == Strip::Hot);
        p.restore();
    }
    p.end();
    // Antialiasing may blend edges into the background; only the exact grey
    // is the background that the button face replaces.
    return strip;
}

void ReplaceButtonFace(QImage& image, QColor face)
{
    // The loop below steps three bytes per pixel, so any other format is converted first; the
    // caller's image then keeps the new format.
    if (image.format() != QImage::Format_RGB888)
        image = image.convertToFormat(QImage::Format_RGB888);
    const uint8_t r = static_cast<uint8_t>(face.red());
    const uint8_t g = static_cast<uint8_t>(face.green());
    const uint8_t b = static_cast<uint8_t>(face.blue());
    for (int y = 0; y < image.height(); ++y) {
        // The row address is fetched anew for each line because rows are padded to four bytes: a
        // width of 5 takes 15 bytes but occupies 16.
        uint8_t* px = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, px += 3) {
            if (px[0] == 192 && px[1] == 192 && px[2] == 192) {
                px[0] = r;
                px[1] = g;
                px[2] = b;
            }
        }
    }
}

// Image must be one of the ten pictures, not the count kToolbarImages, since it is used as the
// cell number.
QIcon ToolbarIcon(ToolbarImage image, QColor face)
{
    QIcon icon;
    const std::pair<Strip, QIcon::Mode> modes[] = {
        {Strip::Normal, QIcon::Normal}, {Strip::Hot, QIcon::Active}, {Strip::Disabled, QIcon::Disabled}};
    for (const auto& [strip, mode] : modes) {
        QImage s = ToolbarStrip(strip);
        // The same face must be used here and for the mask below, which finds the background by
        // that colour.
        ReplaceButtonFace(s, face);
        // Cuts out the cell by its index: kSave is 2, so its pixels start at x = 48.
        QPixmap pm = QPixmap::fromImage(s.copy(24 * image, 0, 24, 24));
        // The button face is the background: show it as transparent so the
        // button's own background (flat, hot, pressed) shows through.
        pm.setMask(pm.createMaskFromColor(face, Qt::MaskInColor));
        icon.addPixmap(pm, mode);
    }
    return icon;
}

}  // namespace Icons
