#pragma once

#include "cloud/site_view_panes/web_page_tab.h"

namespace velmora {

// The documentation site in a tab: the published pages, or a development server's.
class HelpTab : public WebPageTab {
public:
    HelpTab(int tab_id, const QString &tab_name, const QString &tool_tip = QString(), TabState state = TabState::UNKNOWN,
            bool use_development_server = false);

    TabKind kind() const override { return TabKind::HELP; }
    QString page_name() const override;
    // The window has its own Help menu: the tab's is named after what it shows.
    QString menu_name() const override { return QStringLiteral("Documentation"); }
    QString loading_msg() const override { return QStringLiteral(".. Loading Velmora AI Documentation .."); }
    QIcon icon() const override;
};

} // namespace velmora
