// The clipboard as the Edit commands see it: one plain 8-bit text (the XML
// text of the copied items) or nothing. The window implements it over the
// system clipboard; CMemoryClipboard is a clipboard of the process's own, for
// headless use (the command-line tool, tests).
#pragma once

#include <optional>
#include <string>

class IClipboard {
public:
    virtual ~IClipboard() = default;

    // Opens the clipboard for the calling command; false when it cannot be
    // opened (another program holds it open). Every successful Open is
    // followed by one Close.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // The calls below are made only between Open and Close.
    // Empties the clipboard; the caller's window becomes its owner.
    virtual bool Empty() = 0;
    // Whether the clipboard holds plain text.
    virtual bool HasText() const = 0;
    // The plain text, when it can be had.
    virtual bool GetText(std::string& text) = 0;
    // Places text as the clipboard's plain text (after Empty); false when the
    // memory for it cannot be had, leaving the clipboard as it was.
    virtual bool SetText(const std::string& text) = 0;
};

class CMemoryClipboard : public IClipboard {
public:
    bool Open() override
    {
        if (HeldByOther || m_open)
            return false;
        m_open = true;
        ++OpenCount;
        return true;
    }
    void Close() override { m_open = false; }
    bool Empty() override
    {
        Text.reset();
        return true;
    }
    bool HasText() const override { return Text.has_value(); }
    bool GetText(std::string& text) override
    {
        if (!Text)
            return false;
        text = *Text;
        return true;
    }
    bool SetText(const std::string& text) override
    {
        if (FailAllocation)
            return false;
        Text = text;
        return true;
    }
    bool IsOpen() const { return m_open; }

    // The content; nullopt for an empty clipboard.
    std::optional<std::string> Text;
    // Another program holds the clipboard open: Open fails.
    bool HeldByOther = false;
    // The memory for a new text cannot be had: SetText fails.
    bool FailAllocation = false;
    int OpenCount = 0;

private:
    bool m_open = false;
};
