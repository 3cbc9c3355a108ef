// The install page: checkup, claim code, the installer's live log.
#include "window/pages/install.h"

#include "window/pages/not_built.h"

namespace kestrune {

InstallPage::InstallPage(PageContext& ctx) : Page(ctx) { claimCode.setSingleLine(true); }

Dims InstallPage::layout(Gtx& gtx) { return notBuiltCard(gtx, PageId::Install); }

}  // namespace kestrune
