#pragma once

#include "core/data/conn_conf.h"
#include "core/data/sampling_settings.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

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

    // The key box and the tree show one item, whichever made it: a click, or a path typed
    // into the box (shown once the typing pauses, at Enter and at OK). A typed item is
    // highlighted in the tree (its folders opened on the way), previewed and counted by the
    // page's own rule (Page::_preview_typed_key), and OK loads what the panel shows: the
    // key as shown, with the row count pane only when that pane counts this key.
    template <class Page>
    void follow_typed_key_of(Page &page, QLineEdit *box)
    {
        if (!m_typed_timer) {
            m_typed_timer = new QTimer(box);
            m_typed_timer->setSingleShot(true);
            m_typed_timer->setInterval(TYPED_KEY_PAUSE_MSEC);
        }
        m_typed_pause = QObject::connect(m_typed_timer.data(), &QTimer::timeout, box, [&page] { show_typed_key_of(page); });
        // What the user types is the item: a row clicked just before is not shown over it.
        m_typed = QObject::connect(box, &QLineEdit::textEdited, box, [this, &page] {
            if (m_typed_timer)
                m_typed_timer->start();
            if (page.tree_nav_widget_mgr && page.tree_nav_widget_mgr->tree_nav_widget)
                page.tree_nav_widget_mgr->tree_nav_widget->drop_pending_show();
        });
        // A path typed while the tree has focus goes into the box, not to the tree's search.
        if (page.tree_nav_widget_mgr && page.tree_nav_widget_mgr->tree_nav_widget && !page.explore2_task->can_write())
            // The widgets only: the tree may outlive this manager.
            page.tree_nav_widget_mgr->tree_nav_widget->path_box_for_typing =
                [box = QPointer<QLineEdit>(box),
                 key_row = QPointer<QWidget>(page.selected_key_widget_mgr ? (QWidget *)page.selected_key_widget_mgr->selected_key_widget : nullptr),
                 buttons = QPointer<QWidget>(page.action_buttons_widget_mgr ? (QWidget *)page.action_buttons_widget_mgr->action_buttons_widget : nullptr)]()
                -> QLineEdit * {
                if (!box || !key_row || !buttons)
                    return nullptr;
                key_row->setVisible(true);
                buttons->setVisible(true);
                return box;
            };
        m_typed_return = QObject::connect(box, &QLineEdit::returnPressed, box, [&page] { show_typed_key_of(page); });
    }
    // Only disconnects: safe on the teardown task's thread.
    void un_follow_typed_key()
    {
        QObject::disconnect(m_typed_pause);
        QObject::disconnect(m_typed);
        QObject::disconnect(m_typed_return);
    }
    // A tree row became the item: the box shows it, no count is the pane's yet.
    void shown_from_tree(const QString &box_text)
    {
        if (m_typed_timer)
            m_typed_timer->stop();
        m_sampled_key.clear();
        m_shown_key = box_text.trimmed();
    }
    // A preview with rows counted them for its key.
    void counted(const std::optional<QString> &key) { m_sampled_key = key.value_or(QString()).trimmed(); }

    template <class Page>
    static void show_typed_key_of(Page &page)
    {
        if (page.m_typed_timer)
            page.m_typed_timer->stop();
        // A page that writes names a file to be made: the box is only its name.
        if (page.explore2_task->can_write() || !page.selected_key_widget_mgr || !page.tree_nav_widget_mgr)
            return;
        const QString key = page.selected_key_widget_mgr->selected_key().trimmed();
        if (key == page.m_shown_key)
            return;
        page.m_shown_key = key;
        page.m_sampled_key.clear();
        page.tree_nav_widget_mgr->tree_nav_widget->mark_shown(key);
        page._update_conn_conf(key);
        page._preview_typed_key(key);
    }

    // The key OK uses, as shown; a typed one not yet shown is shown first.
    template <class Page>
    static QString key_for_ok_of(Page &page)
    {
        show_typed_key_of(page);
        return page.selected_key_widget_mgr->selected_key().trimmed();
    }

    // Announces OK for the key: with the row count pane's choice when the pane counts this
    // key, else read as a double-click reads it (whole, by its own figures).
    template <class Page>
    void announce_ok_of(Page &page, const QString &key)
    {
        page._update_conn_conf(key);
        std::shared_ptr<velmoracore::SamplingSettings> sampling;
        if (key == m_sampled_key && page.sampling_settings_widget_mgr)
            sampling = page.sampling_settings_widget_mgr->get_selected_sampling_settings();
        velmoracore::ConnConfPtr conf;
        if (!sampling) {
            sampling = std::make_shared<velmoracore::SamplingSettings>();
            conf = conn_conf_for_double_click();
        } else {
            if (!sampling->sampling_technique.isEmpty()) {
                conn_conf->sampling_method = sampling->sampling_technique;
                conn_conf->sample_size_app = sampling->sample_size_app;
                conn_conf->sample_size = sampling->sample_size_node;
            }
            conf = conn_conf->clone();
        }
        explore2_result = std::make_shared<Explore2Result>(
            conf, region, node, std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling);
        events->on_connection_ok(this);
    }

    static constexpr int TYPED_KEY_PAUSE_MSEC = 400;
    // The key whose preview set the row count pane; OK uses the pane only for that key.
    QString m_sampled_key;
    // The key box's text last shown as the item.
    QString m_shown_key;
    QPointer<QTimer> m_typed_timer;
    QMetaObject::Connection m_typed, m_typed_return, m_typed_pause;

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
