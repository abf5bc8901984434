#pragma once

#include "core/data/sampling_settings.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class Ui_SamplingSettingsWidgetBase;

namespace velmora {

class AdvancedSettingsDialog;

using SamplingSettingsPtr = std::shared_ptr<velmoracore::SamplingSettings>;

// The one-row sampling editor: technique, rows read into the application or a percentage
// of all rows, and the "Advanced" button with a one-line summary of the advanced choices.
// It edits the record it is given in place, so the giver sees every edit; after an
// accepted Advanced dialog it holds the dialog's copy instead, so embedders read the result
// through get_selected_sampling_settings(), never through a reference of their own.
class SamplingSettingsWidget : public QWidget {
    Q_OBJECT
public:
    // A null record means a fresh default record for this widget. The widget is hidden
    // when the constructor returns.
    explicit SamplingSettingsWidget(QWidget *parent, SamplingSettingsPtr sampling_settings = nullptr);
    ~SamplingSettingsWidget() override;

    // Takes the record (no copy), shows it and shows the widget; null changes nothing.
    void initialize(SamplingSettingsPtr sampling_settings);
    void display();
    // The record held now, itself.
    SamplingSettingsPtr get_selected_sampling_settings() const { return _sampling_settings; }

    // Whether the source is read by a Cloud Worker, whose rows the record's node count is:
    // a page read by the application itself says nothing of a worker's rows.
    void set_read_by_worker(bool read_by_worker);
    bool read_by_worker() const { return m_read_by_worker; }

    // Runs the Advanced dialog and answers whether it was accepted; tests replace it.
    using DialogRunner = std::function<bool(AdvancedSettingsDialog &)>;
    static void set_dialog_runner(DialogRunner runner);

    std::unique_ptr<Ui_SamplingSettingsWidgetBase> ui;

    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_percentage_spin_box();
    void _apply_description_text();
    std::optional<QString> _get_advanced_settings_description_text() const;
    QString _get_selected_sampling_technique() const;
    void _on_sampling_technique_changed();
    void _on_advanced_settings_clicked();

private:
    void _create_event_handlers();
    void _on_row_count_value_changed();
    void _on_read_percentage_value_changed();

    SamplingSettingsPtr _sampling_settings;
    bool m_read_by_worker = true;
};

} // namespace velmora
