// The program's own pictures, drawn in code: the tree and log icons (16 x 16),
// the toolbar strips (10 images of 24 x 24) and the program icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

namespace Icons {

QIcon Information();
QIcon Reader();
QIcon Manufacturer();
QIcon Product();
QIcon RegistryPath();
QIcon Service();
QIcon Program();

// Toolbar images in button order: New, Open, Save, Cut, Copy, Paste, Start,
// Stop, Print, About.
enum ToolbarImage { kNew, kOpen, kSave, kCut, kCopy, kPaste, kStart, kStop, kPrint, kAbout, kToolbarImages };
enum class Strip { Normal, Hot, Disabled };
// A strip of 240 x 24 pixels (24-bit colour) whose background is the exact
// grey RGB(192, 192, 192).
QImage ToolbarStrip(Strip which);
// Replaces every pixel of exactly RGB(192, 192, 192) by face.
void ReplaceButtonFace(QImage& image, QColor face);
// One image of a strip, with the button face put in.
QIcon ToolbarIcon(ToolbarImage image, QColor face);

}  // namespace Icons
