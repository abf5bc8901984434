#pragma once

#include "core/data/data_frame.h"
#include "forms/source_peek_form/source_peek_form.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QProgressBar;
class QPushButton;
class QSyntaxHighlighter;

namespace velmoracore {
class Logger;
}

namespace velmora {

class VMRTM;

// The preview pane of the explorer's connection pages: a sample of the selected data as a
// table, or as text coloured by the file's extension, with loading, greyed-out and hidden
// states. Driven by the preview managers only; it emits nothing. Hidden after construction.
class Exp2PreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2PreviewWidget(QWidget *parent);
    ~Exp2PreviewWidget() override;

    // A frame shows as a table (the text is then ignored), else the text shows, coloured by
    // file_path's extension when a path is given; with neither, the views are greyed out.
    void display_data(const std::optional<QString> &preview_text = std::nullopt,
                      const std::optional<velmoracore::DataFrame> &preview_df = std::nullopt,
                      const std::optional<QString> &file_path = std::nullopt);
    void display_as_loading();
    // The loading state of a preview that can be stopped: a busy bar and Cancel under the
    // label, and the last answer's text cleared.
    void display_as_running();
    void disable();
    void hide();
    void refresh();

    velmoracore::Logger &logger;
    std::unique_ptr<Ui_SourcePeekForm> ui;
    // The model of the latest table display; the table view shows it until the next one.
    VMRTM *grid_feed = nullptr;
    // The text editor's highlighter in force, or null.
    QPointer<QSyntaxHighlighter> highlighter;
    // Shown with the loading label while a preview that can be stopped runs; its manager
    // takes Cancel's click.
    QWidget *running_row = nullptr;
    QProgressBar *busy_bar = nullptr;
    QPushButton *cancel_button = nullptr;

    // The highlighter a file path chooses: "python", "sql" or empty for none.
    static QString highlighter_kind_for(const QString &file_path);

    void _initialize();
    void _clear_text();
    void _register_events() {}
    void _assign_highlighter(const QString &file_path);
    void _display_table();
    void _display_text();
};

} // namespace velmora
