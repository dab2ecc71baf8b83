// Text: the decoded tree of every exported row, as `qtr decode` prints it:
// a line "#ROW item ITEMNUMBER", the tree as indented "label: value" lines
// (two blanks a level), then an empty line.
#include "export/ExportInternal.h"

#include "views/Vocabulary.h"

namespace exportfmt {
namespace {

constexpr int kDataColumn = 16;

class CTextWriter : public CWriter {
public:
    CTextWriter(const CExportJob& job, CSink& sink) : m_job(job), m_sink(sink), m_readers(job) {}

    void Item(const CTraceItem& item, size_t row) override
    {
        std::string& o = m_sink.Buf;
        o += '#';
        AppendDecimal(o, row);
        o += " item ";
        AppendDecimal(o, item.ItemId);
        o += '\n';
        const ReaderInfo* reader = m_readers.Find(item.ReaderId);
        CSecretSpan span;
        RowTexts texts;
        if (m_job.HideSecrets && FindSecretSpan(item, span)) {
            texts = BuildRowTexts(m_masked.Make(item, span), reader);
            std::string& data = texts[kDataColumn];
            for (size_t i = 1; i + 1 < data.size(); i += 3)
                data[i] = data[i + 1] = '*';
        } else {
            texts = BuildRowTexts(item, reader);
        }
        for (int c = 1; c < kColumnCount; ++c) {
            if (texts[c].empty())
                continue;
            o += kColumns[c].Title;
            o += ": ";
            for (char ch : texts[c])
                o += ch == '\n' || ch == '\r' ? ' ' : ch;
            o += '\n';
        }
        o += '\n';
        ++Written;
    }

private:
    const CExportJob& m_job;
    CSink& m_sink;
    CMaskedItem m_masked;
    CReaderIndex m_readers;
};

}  // namespace

std::unique_ptr<CWriter> MakeTextWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CTextWriter>(job, sink);
}

}  // namespace exportfmt
