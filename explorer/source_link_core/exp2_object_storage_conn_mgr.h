#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <optional>

namespace velmora {

// The base of the file-like pages: a selected key, a new folder and deleting an item.
class Exp2ObjectStorageConnMgr : public Exp2ConnMgr {
public:
    // The key in the page's selected-key box, else the page kind's default location.
    virtual std::optional<QString> get_selected_key() = 0;
    virtual void on_new_folder() = 0;
    virtual void on_nav_tree_item_delete_request() = 0;
    // Runs the selected script on the page's Cloud Worker; pages without a worker offer none.
    virtual void on_run_script() {}

protected:
    using Exp2ConnMgr::Exp2ConnMgr;

    // What a double-click opens: the page's configuration without the sampling an earlier OK
    // wrote into it (that was another file's), so the file is read with its own.
    velmoracore::ConnConfPtr conn_conf_for_double_click() const
    {
        velmoracore::ConnConfPtr conf = conn_conf->clone();
        conf->sampling_method.clear();
        conf->sample_size_app.reset();
        conf->sample_size.reset();
        return conf;
    }

    // Closing a page's selection clears the tree's current row and hides what showed it; a
    // page that writes keeps its key box and buttons for the name being typed.
    template <class Page>
    static void close_selection_of(Page &page)
    {
        if (page.tree_nav_widget_mgr && page.tree_nav_widget_mgr->tree_nav_widget)
            page.tree_nav_widget_mgr->tree_nav_widget->clear_current();
        if (page.preview_widget_mgr)
            page.preview_widget_mgr->hide();
        if (page.sampling_settings_widget_mgr)
            page.sampling_settings_widget_mgr->hide();
        if (!page.explore2_task->can_write()) {
            if (page.selected_key_widget_mgr)
                page.selected_key_widget_mgr->hide();
            if (page.action_buttons_widget_mgr)
                page.action_buttons_widget_mgr->hide();
        }
    }
};

} // namespace velmora
