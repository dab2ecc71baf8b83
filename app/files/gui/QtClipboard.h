// The Edit commands' clipboard over the system clipboard (QClipboard): one
// plain 8-bit text, placed and read byte for byte as "text/plain".
#pragma once

#include "files/Clipboard.h"

class CQtClipboard : public IClipboard {
public:
    bool Open() override;
    void Close() override;
    bool Empty() override;
    bool HasText() const override;
    bool GetText(std::string& text) override;
    bool SetText(const std::string& text) override;

private:
    bool m_open = false;
};
