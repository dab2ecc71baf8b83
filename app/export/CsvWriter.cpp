// CSV (RFC 4180): the 20 columns of the command list, and "Duration" when an
// exported item has timing; CRLF line ends, fields quoted when they hold a
// comma, a quote or a line break. Every cell is UTF-8 (other bytes as
// U+FFFD), and a cell that begins with =, +, -, @, a tab or a carriage
// return gets a ' in front, so that a spreadsheet shows it as text instead
// of reading it as a formula.
#include "export/ExportInternal.h"

#include "text/Timing.h"
#include "text/Vocabulary.h"

namespace exportfmt {
namespace {

constexpr int kDataColumn = 16;

// A cell's text as a spreadsheet must not read it: UTF-8 only, and a ' in
// front of what would start a formula.
void CellText(std::string& cell, std::string_view s)
{
    cell.clear();
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
        cell += '\'';
    AppendUtf8(cell, s);
}

void AppendField(std::string& out, std::string_view text)
{
    thread_local std::string cell;
    CellText(cell, text);
    const std::string_view s = cell;
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

class CCsvWriter : public CWriter {
public:
    CCsvWriter(const CExportJob& job, CSink& sink) : m_job(job), m_sink(sink), m_readers(job) {}

    void Begin() override
    {
        CStoreItemView view;
        auto timed = [&view](const CItemRef& row) { return ItemTiming(*row.Peek(view)).has_value(); };
        if (m_job.AllRows) {
            for (size_t row = 0, n = m_job.RowCount(); row < n; ++row)
                m_duration = m_duration || timed(m_job.Row(row));
        } else {
            for (size_t row : m_job.Selected)
                m_duration = m_duration || timed(m_job.Row(row));
        }
        std::string& o = m_sink.Buf;
        for (int c = 0; c < kColumnCount; ++c) {
            if (c)
                o += ',';
            AppendField(o, kColumns[c].Title);
        }
        if (m_duration) {
            o += ',';
            AppendField(o, kDurationColumnTitle);
        }
        o += "\r\n";
    }

    void Item(const CTraceItem& item, size_t) override
    {
        const ReaderInfo* reader = m_readers.Find(item.ReaderId);
        // The reader's name as in JSON Lines: its Product, else its Name.
        if (reader != nullptr && (!reader->Product || reader->Product->empty()) && reader->Name) {
            m_named = *reader;
            m_named.Product = reader->Name;
            reader = &m_named;
        }
        CSecretSpan span;
        RowTexts texts;
        if (m_job.HideSecrets && FindSecretSpan(item, span)) {
            texts = BuildRowTexts(m_masked.Make(item, span), reader);
            // Every byte under "Data" lies in the hidden span: " ** ** ".
            std::string& data = texts[kDataColumn];
            for (size_t i = 1; i + 1 < data.size(); i += 3)
                data[i] = data[i + 1] = '*';
        } else {
            texts = BuildRowTexts(item, reader);
        }
        std::string& o = m_sink.Buf;
        for (int c = 0; c < kColumnCount; ++c) {
            if (c)
                o += ',';
            AppendField(o, texts[c]);
        }
        if (m_duration) {
            o += ',';
            if (const auto timing = ItemTiming(item))
                AppendField(o, DurationColumnText(timing->Duration));
        }
        o += "\r\n";
        ++Written;
    }

private:
    const CExportJob& m_job;
    CSink& m_sink;
    bool m_duration = false;
    CMaskedItem m_masked;
    CReaderIndex m_readers;
    ReaderInfo m_named;  // a reader without a Product, named by its Name
};

}  // namespace

std::unique_ptr<CWriter> MakeCsvWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CCsvWriter>(job, sink);
}

}  // namespace exportfmt
