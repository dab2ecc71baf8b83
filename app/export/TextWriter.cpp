// Text: the decoded tree of every exported row, as `qtr decode` prints it:
// a line "#ROW item ITEMNUMBER", the tree as indented "label: value" lines
// (two blanks a level), then an empty line. With secrets hidden, items are
// decoded from their copies with 2A bytes in place of the secret, and every
// node that explains only secret bytes shows "**" per byte.
#include "export/ExportInternal.h"

#include "decode/Decode.h"

#include <map>

namespace exportfmt {
namespace {

// The job's rows for the decoder's pairing, secret items as masked copies.
// The items given stay valid until Forget.
class CRowsForDecode final : public IDecodeList, private CDecodeViews {
public:
    CRowsForDecode(const CExportJob& job) : m_job(job) {}
    size_t GetDecodeCount() const override { return m_job.RowCount(); }
    const CTraceItem* GetDecodeItem(size_t index) const override
    {
        const CTraceItem* item = index < m_job.RowCount() ? View(m_job.Row(index)) : nullptr;
        CSecretSpan span;
        if (item == nullptr || !m_job.HideSecrets || !FindSecretSpan(*item, span))
            return item;
        auto& masked = m_masked[index];
        if (!masked)
            masked = std::make_unique<CMaskedItem>();
        return &masked->Make(*item, span);
    }
    // Forgets the copies and the views (the next row's neighbours are read
    // anew).
    void Forget() const
    {
        m_masked.clear();
        ReleaseViews();
    }

private:
    const CExportJob& m_job;
    mutable std::map<size_t, std::unique_ptr<CMaskedItem>> m_masked;
};

class CTextWriter : public CWriter {
public:
    CTextWriter(const CExportJob& job, CSink& sink) : m_sink(sink), m_job(job), m_rows(job) {}

    void Item(const CTraceItem& item, size_t row) override
    {
        CDecodeNode& root = m_root;
        DecodeItemInto(root, m_rows, row);
        CSecretSpan span;
        if (m_job.HideSecrets && FindSecretSpan(item, span))
            StarSecretNodes(root, span);
        m_rows.Forget();
        std::string& o = m_sink.Buf;
        o += '#';
        AppendDecimal(o, row);
        o += " item ";
        o += root.Value;
        o += '\n';
        o += DecodeTreeText(root);
        o += '\n';
        ++Written;
    }

private:
    CSink& m_sink;
    const CExportJob& m_job;
    CRowsForDecode m_rows;
    CDecodeNode m_root;  // the last tree, its nodes reused for the next
};

}  // namespace

std::unique_ptr<CWriter> MakeTextWriter(const CExportJob& job, CSink& sink)
{
    return std::make_unique<CTextWriter>(job, sink);
}

}  // namespace exportfmt
