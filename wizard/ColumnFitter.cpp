#include "ColumnFitter.h"

#include <QHeaderView>
#include <QStyle>
#include <QTreeView>
#include <algorithm>

namespace wizard {

namespace {

// Room beyond what a cell reports it needs, so no style cuts its last letter.
constexpr int kCellSlack = 4;

} // namespace

void FitColumns(QTreeView* view, std::span<const int> minWidths)
{
    QHeaderView* header = view->header();
    const QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    const int rows = model ? model->rowCount(root) : 0;
    const int columns = header->count();
    // An item view pads its text by the focus frame's margin on each side.
    const int textPadding = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const QFontMetrics metrics = view->fontMetrics();
    const QAbstractItemView* items = view; // its measure is public there
    for (int c = 0; c < columns; ++c) {
        // The view's own measure counts check boxes but only rows it has laid
        // out; the texts' own widths count every row.
        int need = std::max(header->isHidden() ? 0 : header->sectionSizeHint(c), items->sizeHintForColumn(c));
        for (int r = 0; r < rows; ++r)
            need = std::max(
                need, metrics.horizontalAdvance(model->index(r, c, root).data().toString()) + textPadding);
        const int slack = c + 1 < columns ? kCellSlack : 0;
        const int least = static_cast<size_t>(c) < minWidths.size() ? minWidths[static_cast<size_t>(c)] : 0;
        view->setColumnWidth(c, std::max(least, need + slack));
    }
}

} // namespace wizard
