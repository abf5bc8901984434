/*
 * Builds the table of functions through which the pane hub opens each kind of tab, so that the
 * concrete tab classes are named here and the table hands out mostly base types. Each function
 * unpacks its argument struct into a constructor call. The functions capture nothing, so they
 * remain usable after the table is returned, and they do their checks when called, not when the
 * table is built.
 */
#include "app/pane_hub/tab_creators.h"

#include "core/base/vmr_error.h"

#include "cloud/copy_queue_pane/file_transfer_tab.h"
#include "cloud/fleet_pane/cloud_tab.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "cloud/site_view_panes/help_tab.h"
#include "cloud/site_view_panes/tutorial_tab.h"
#include "cloud/site_view_panes/web_page_tab.h"
#include "code/script_pane/code_tab.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "worksheet/chart_pane/graph_tab.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane/ws_tab.h"

namespace velmora {

// Each tab kind's issue sets its class here when it brings it (and adds its module to
// pane_hub's links); kinds left unset cannot be opened yet.
TabCreators default_tab_creators()
{
    TabCreators c;
    c.sheet_pane = [](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
        return make_tab<WSTab>(a.tab_id, a.tab_name, a.conn_conf, a.node, a.node_eng_conf, a.sampling_settings);
    };
    c.explore2 = [](const Explore2TabArgs &a) -> TabPtr {
        auto tab = make_tab<Exp2Tab>(a.tab_id, a.tab_name);
        // The handler is optional; it is connected before the tab is returned, so the caller
        // cannot receive a tab whose signal is still unconnected.
        if (a.on_explore2_ok)
            tab->events.connect_explore2_ok(a.receiver, a.on_explore2_ok);
        return tab;
    };
    c.fleet_pane = [](const FleetPaneArgs &a) -> std::shared_ptr<FleetPaneBase> {
        return make_tab<CloudTab>(a.tab_id, a.tab_name, a.state);
    };
    c.script_pane = [](const ScriptPaneArgs &a) -> std::shared_ptr<ScriptPaneBase> {
        // The code tab needs the concrete worksheet tab, not just its base. The cast yields null
        // for a null parent as well as for another class, so both end in the error.
        auto *parent = dynamic_cast<WSTab *>(a.parent_sheet_pane);
        if (!parent)
            throw velmoracore::TypeError(QStringLiteral("A code tab is opened over a worksheet tab"));
        return make_tab<CodeTab>(a.tab_id, a.tab_name, parent, a.mode, a.initial_code_block);
    };
    c.chart_pane = [](const ChartPaneArgs &a) -> TabPtr {
        auto *parent = dynamic_cast<WSTab *>(a.parent_sheet_pane);
        if (!parent)
            throw velmoracore::TypeError(QStringLiteral("A graph tab is opened over a worksheet tab"));
        // Column names, types and the selection are read from the parent at the moment of opening.
        const velmoracore::DataFrame &df = parent->wsm_ptr->ws.df;
        // A given layer structure is copied into the optional, and an absent one becomes nullopt.
        return make_tab<GraphTab>(a.tab_id, a.tab_name, df, a.parent_tab_name, df.columns(), df.dtypes(),
                                  parent->get_selected_columns(false, false),
                                  a.layer_struct ? std::optional(*a.layer_struct) : std::nullopt, a.graph_title);
    };
    c.web_page = [](const WebPageArgs &a) -> TabPtr {
        return make_tab<WebPageTab>(a.tab_id, a.tab_name, nullptr, a.web_url);
    };
    // Help and tutorial tabs start as UNKNOWN, whereas fleet and file transfer tabs take their
    // state from the arguments.
    c.help = [](const DocsPageArgs &a) -> TabPtr {
        return make_tab<HelpTab>(a.tab_id, a.tab_name, a.tool_tip, TabState::UNKNOWN, a.use_development_server);
    };
    c.tutorial = [](const DocsPageArgs &a) -> TabPtr {
        return make_tab<TutorialTab>(a.tab_id, a.tab_name, a.tool_tip, TabState::UNKNOWN, a.use_development_server);
    };
    c.ext_svc = [](const ExtSvcArgs &a) -> TabPtr {
        // The service name and node come before the tab id here, unlike in the other constructors.
        return make_tab<ExtSvcTab>(a.svc_name, a.node, a.tab_id, a.tab_name, a.url_suffix, a.delay_open_sec,
                                   a.tool_tip);
    };
    c.file_transfer = [](const FileTransferArgs &a) -> TabPtr {
        return make_tab<FileTransferTab>(a.tab_id, a.tab_name, a.file_transfer_def, a.state);
    };
    // The dialog is returned as a bare pointer, so no shared pointer keeps or frees it as one does
    // for the tabs.
    c.settings_dialog = [](const SettingsDialogArgs &a) -> QDialog * {
        return new SettingsDialog(a.parent, a.auto_config, a.view_tab_name);
    };
    return c;
}

} // namespace velmora
