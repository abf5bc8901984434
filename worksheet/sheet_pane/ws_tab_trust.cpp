#include "worksheet/sheet_pane/ws_tab.h"

namespace velmora {

bool WSTab::_confirm_untrusted_code()
{
    return true;
}

} // namespace velmora
