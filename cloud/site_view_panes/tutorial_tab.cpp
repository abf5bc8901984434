/*
 * Fills the shared web page tab with a tutorial address, picked once at construction between the
 * development and the published one; opening, reloading and closing are left to the base class,
 * with no worker node and no opening delay.
 */
#include "cloud/site_view_panes/tutorial_tab.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/app_def.h"
#include "core/net/vmr_docs_page_url.h"

namespace velmora {

TutorialTab::TutorialTab(int tab_id, const QString &tab_name, const QString &tool_tip, TabState state,
                         bool use_development_server)
    : WebPageTab(tab_id, tab_name, nullptr,
                 use_development_server ? velmoracore::VMRDocsPageUrl::TUTORIAL_DEV()
                                        : velmoracore::VMRDocsPageUrl::TUTORIAL(),
                 tool_tip, 0, state)
{
}

QString TutorialTab::page_name() const
{
    return AppDef::TUTORIAL_TAB_NAME;
}

QIcon TutorialTab::icon() const
{
    return icons().tutorial_icon();
}

} // namespace velmora
