// The devices page: the account's devices with their per-row actions.
#include "window/pages/nodes.h"

#include "window/pages/not_built.h"

namespace kestrune {

NodesPage::NodesPage(PageContext& ctx) : Page(ctx) {}

Dims NodesPage::layout(Gtx& gtx) { return notBuiltCard(gtx, PageId::Nodes); }

}  // namespace kestrune
