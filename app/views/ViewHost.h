// What the Qt views need of the document: reader lookup for row texts, the
// view lookup by kind and the switch to the "Command" tab. The main window
// implements it over CVarnoltDoc; tests may implement it over plain data.
#pragma once

#include <cstdint>

struct ReaderInfo;
class IView;

class IViewHost {
public:
    virtual ~IViewHost() = default;
    // The reader at that position of the active reader list, or nullptr.
    virtual const ReaderInfo* GetReader(uint32_t index) = 0;
    // The view of that kind, or nullptr.
    virtual IView* GetView(int kind) = 0;
    // Selects "Command" when "History" is the active tab.
    virtual void ShowCommandTab() = 0;
};
