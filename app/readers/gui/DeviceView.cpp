#include "readers/gui/DeviceView.h"

#include <QHeaderView>

#include "store/ReaderInfo.h"
#include "ui/Icons.h"

namespace {
QString Text(const std::optional<std::string>& s)
{
    return s ? QString::fromUtf8(s->data(), static_cast<qsizetype>(s->size())) : QString();
}

QTreeWidgetItem* MakeItem(const QString& text, const QIcon& icon, int position)
{
    auto* it = new QTreeWidgetItem;
    it->setText(0, text);
    it->setIcon(0, icon);
    it->setData(0, Qt::UserRole, position);
    return it;
}
}  // namespace

CDeviceView::CDeviceView(QWidget* parent) : QTreeWidget(parent)
{
    setColumnCount(1);
    setHeaderHidden(true);
    setRootIsDecorated(true);  // buttons and lines at the root
    setItemsExpandable(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(16, 16));
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
}

QString CDeviceView::ReaderText(const ReaderInfo& r)
{
    QString s = r.Name ? Text(r.Name) : Text(r.Product);
    if (r.Removed)
        s += QStringLiteral(" - Removed");
    return s;
}

void CDeviceView::FillTree(IReader* readers)
{
    clear();
    if (readers == nullptr)
        return;
    const unsigned n = readers->GetCount();
    for (unsigned i = 0; i < n; ++i) {
        const ReaderInfo* r = readers->GetAt(i);
        if (r == nullptr)
            continue;
        const int pos = static_cast<int>(i);
        QTreeWidgetItem* top = MakeItem(ReaderText(*r), Icons::Reader(), pos);
        addTopLevelItem(top);
        if (i == 0)
            setCurrentItem(top);
        top->addChild(MakeItem(QStringLiteral("Mfg: ") + Text(r->Manufacturer), Icons::Manufacturer(), pos));
        top->addChild(MakeItem(QStringLiteral("Product: ") + Text(r->Product), Icons::Product(), pos));
        top->addChild(MakeItem(QStringLiteral("Service: ") + Text(r->Service), Icons::Service(), pos));
        top->addChild(MakeItem(QStringLiteral("Reg. path: ") + Text(r->InstanceId), Icons::RegistryPath(), pos));
        top->setExpanded(false);
    }
}

int CDeviceView::GetSelectedReader() const
{
    const QList<QTreeWidgetItem*> sel = selectedItems();
    if (sel.isEmpty())
        return -1;
    bool ok = false;
    const int pos = sel.front()->data(0, Qt::UserRole).toInt(&ok);
    return ok ? pos : -1;
}
