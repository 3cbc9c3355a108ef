// The keys page: call keys and supply keys.
#include "window/pages/keys.h"

#include "window/pages/not_built.h"

namespace kestrune {

KeysPage::KeysPage(PageContext& ctx) : Page(ctx) {}

Dims KeysPage::layout(Gtx& gtx) { return notBuiltCard(gtx, PageId::Keys); }

}  // namespace kestrune
