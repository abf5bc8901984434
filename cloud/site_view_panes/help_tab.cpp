/*
 * Supplies the documentation address, name and icon to the shared web page tab, which does the
 * loading; it passes no worker node and a delay of zero, so the page is asked for at once.
 */
#include "cloud/site_view_panes/help_tab.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/app_def.h"
#include "core/net/vmr_docs_page_url.h"

namespace velmora {

HelpTab::HelpTab(int tab_id, const QString &tab_name, const QString &tool_tip, TabState state,
                 bool use_development_server)
    : WebPageTab(tab_id, tab_name, nullptr,
                 use_development_server ? velmoracore::VMRDocsPageUrl::DOCS_DEV() : velmoracore::VMRDocsPageUrl::DOCS(),
                 tool_tip, 0, state)
{
}

QString HelpTab::page_name() const
{
    return AppDef::HELP_TAB_NAME;
}

QIcon HelpTab::icon() const
{
    return icons().help_icon;
}

} // namespace velmora
