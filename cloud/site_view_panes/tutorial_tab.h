#pragma once

#include "cloud/site_view_panes/web_page_tab.h"

namespace velmora {

// The tutorial in a tab: the published pages, or a development server's.
class TutorialTab : public WebPageTab {
public:
    TutorialTab(int tab_id, const QString &tab_name, const QString &tool_tip = QString(),
                TabState state = TabState::UNKNOWN, bool use_development_server = false);

    TabKind kind() const override { return TabKind::TUTORIAL; }
    QString page_name() const override;
    QString loading_msg() const override { return QStringLiteral(".. Loading Velmora AI Tutorial .."); }
    QIcon icon() const override;
};

} // namespace velmora
