// CSV (RFC 4180): the 20 columns of the command list, and "Duration" when an
// exported item has timing; CRLF line ends, fields quoted when they hold a
// comma, a quote or a line break.
#include "export/ExportInternal.h"

#include "text/Timing.h"
#include "text/Vocabulary.h"

namespace exportfmt {
namespace {

constexpr int kDataColumn = 16;

void AppendField(std::string& out, std::string_view s)
{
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
        auto timed = [](const CTraceItem* item) { return ItemTiming(*item).has_value(); };
        if (m_job.AllRows) {
            for (const CTraceItem* item : m_job.Rows)
                m_duration = m_duration || timed(item);
        } else {
            for (size_t row : m_job.Selected)
                m_duration = m_duration || timed(m_job.Rows[row]);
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
};

}  // namespace

std::unique_ptr<CWriter> MakeCsvWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CCsvWriter>(job, sink);
}

}  // namespace exportfmt
