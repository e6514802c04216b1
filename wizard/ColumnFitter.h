// The one rule by which the wizard's lists size their columns.
#pragma once

#include <span>

class QTreeView;

namespace wizard {

// Widens each column of a flat list so that its heading and every cell show
// whole, in whatever language they are written: as wide as the widest of them
// needs, with a little room beyond (not in the last column, which stretches to
// the list's edge), and never narrower than its entry in `minWidths`.
void FitColumns(QTreeView* view, std::span<const int> minWidths);

} // namespace wizard
