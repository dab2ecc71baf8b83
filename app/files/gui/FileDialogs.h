// The File commands' dialogs and message boxes, behind a seam so that tests
// can answer them.
#pragma once

#include <QString>

#include <optional>

class QWidget;

// "Varnolt (*.qtr)|*.qtr|All Files (*.*)|*.*||"
inline constexpr const char* kTraceFileFilter = "Varnolt (*.qtr)|*.qtr|All Files (*.*)|*.*||";
inline constexpr const char* kTraceFileExtension = "qtr";

// A filter of description|pattern pairs ended by "||" in Qt's form
// ("Varnolt (*.qtr);;All Files (*.*)").
QString ToQtFilter(const QString& barFilter);
// The dialogs' default extension: a file name without an extension gets
// "." + extension appended.
QString WithDefaultExtension(const QString& path, const QString& extension);

class IFileDialogs {
public:
    virtual ~IFileDialogs() = default;
    // The chosen file's full path, or nullopt when cancelled.
    virtual std::optional<QString> AskOpenPath(QWidget* parent) = 0;
    // Asks before overwriting an existing file.
    virtual std::optional<QString> AskSavePath(QWidget* parent) = 0;
    // The same with a file offered in the dialog (the file the trace came
    // from or went to last); an empty name offers none.
    virtual std::optional<QString> AskSavePathFor(QWidget* parent, const QString& offered)
    {
        (void)offered;
        return AskSavePath(parent);
    }
    // A file error, shown with a stop icon.
    virtual void ShowFileError(QWidget* parent, const QString& text) = 0;
};

// The platform's standard dialogs and message boxes.
class CQtFileDialogs : public IFileDialogs {
public:
    std::optional<QString> AskOpenPath(QWidget* parent) override;
    std::optional<QString> AskSavePath(QWidget* parent) override;
    std::optional<QString> AskSavePathFor(QWidget* parent, const QString& offered) override;
    void ShowFileError(QWidget* parent, const QString& text) override;
};
