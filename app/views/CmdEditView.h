// CCmdEditView: read-only text of one trace item (view ids 4 "Command",
// 5 "Send", 6 "Receive"), on white (on a dark palette its base), lines not wrapped.
#pragma once

#include <QPlainTextEdit>

#include "engine/Views.h"

class CCmdEditView : public QPlainTextEdit, public IDetailView {
    Q_OBJECT
public:
    explicit CCmdEditView(QWidget* parent = nullptr);

    void SetViewId(int id) { m_viewId = id; }
    int GetViewId() const override { return m_viewId; }
    void ShowCommand(const CTraceItem* item) override;
    void ShowBytes(const uint8_t* data, uint32_t length) override;
    void ClearText() override;

    // The Edit commands while this view has the focus: they work on its own
    // text, which is read-only, so only Copy has an effect.
    void EditCopy() { copy(); }
    void EditCut() {}
    void EditPaste() {}
    void EditUndo() {}

protected:
    void changeEvent(QEvent* event) override;

private:
    void ReplaceText(const std::string& text);
    void ApplyPalette();
    int m_viewId = 0;
    bool m_applying = false;
};
