// A command's state object, as the window's menus and toolbars hand it to
// the document's update handlers.
#pragma once

class ICmdUI {
public:
    virtual ~ICmdUI() = default;
    virtual void Enable(bool on) = 0;
};
