#include "explorer/source_peek/exp2_preview_widget_mgr.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "explorer/source_peek/exp2_preview_widget.h"

namespace velmora {

void Exp2PreviewWidgetMgrEvents::disconnect_preview_ready(const QMetaObject::Connection &connection)
{
    if (connection)
        QObject::disconnect(connection);
}

QMetaObject::Connection Exp2PreviewWidgetMgrEvents::connect_preview_ready(const QObject *receiver, Handler handler)
{
    return connect(this, &Exp2PreviewWidgetMgrEvents::_on_preview_ready, receiver ? receiver : this,
                   [handler = std::move(handler)](bool has_df, const std::optional<QString> &key,
                                                  std::optional<std::int64_t> sample_rows,
                                                  std::optional<std::int64_t> total_rows,
                                                  std::optional<std::int64_t> total_size_in_bytes,
                                                  bool total_rows_estimated) {
                       try {
                           handler(has_df, key, sample_rows, total_rows, total_size_in_bytes, total_rows_estimated);
                       } catch (...) {
                           velmoracore::report_uncaught_ui_error(std::current_exception());
                       }
                   },
                   Qt::DirectConnection);
}

void Exp2PreviewWidgetMgrEvents::on_preview_ready(bool has_df, const std::optional<QString> &key,
                                                  std::optional<std::int64_t> sample_rows,
                                                  std::optional<std::int64_t> total_rows,
                                                  std::optional<std::int64_t> total_size_in_bytes,
                                                  bool total_rows_estimated)
{
    Q_EMIT _on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes, total_rows_estimated);
}

Exp2PreviewWidgetMgr::Exp2PreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : preview_widget(preview_widget), alerts(std::make_unique<MsgBox>(preview_widget)),
      logger(velmoracore::log_manager_glbl().get_logger()), events(std::make_unique<Exp2PreviewWidgetMgrEvents>())
{
    hide();
}

Exp2PreviewWidgetMgr::~Exp2PreviewWidgetMgr() = default;

void Exp2PreviewWidgetMgr::refresh() { preview_widget->refresh(); }

void Exp2PreviewWidgetMgr::_on_preview_result(const PreviewResult &r)
{
    _display_data(r.preview_text, r.df, r.file_path);
    const bool has_df = r.df.has_value();
    events->on_preview_ready(has_df, r.key, r.sample_rows, r.total_rows, r.total_size_in_bytes, r.total_rows_estimated);
}

void Exp2PreviewWidgetMgr::_display_data(const std::optional<QString> &preview_text,
                                         const std::optional<velmoracore::DataFrame> &df,
                                         const std::optional<QString> &file_path)
{
    if (!preview_text && !df)
        return;
    preview_widget->display_data(preview_text, df, file_path);
    display();
}

void Exp2PreviewWidgetMgr::disable() { preview_widget->disable(); }

void Exp2PreviewWidgetMgr::display_as_loading() { preview_widget->display_as_loading(); }

void Exp2PreviewWidgetMgr::hide() { preview_widget->setVisible(false); }

void Exp2PreviewWidgetMgr::display()
{
    preview_widget->setVisible(true);
    preview_widget->setEnabled(true);
}

} // namespace velmora
