#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"

#include "app/common_visuals/sampling_settings_widget.h"

namespace velmora {

Exp2SamplingSettingsWidgetMgr::Exp2SamplingSettingsWidgetMgr(SamplingSettingsWidget *sampling_settings_widget)
    : sampling_settings_widget(sampling_settings_widget)
{
    hide();
}

void Exp2SamplingSettingsWidgetMgr::show_default()
{
    show(std::make_shared<velmoracore::SamplingSettings>(velmoracore::SamplingSettings::create_default_instance()));
}

void Exp2SamplingSettingsWidgetMgr::show(SamplingSettingsPtr sampling_settings, std::optional<std::int64_t> sample_rows,
                                         std::optional<std::int64_t> total_rows,
                                         std::optional<std::int64_t> total_size_in_bytes)
{
    if (!sampling_settings) {
        sampling_settings = std::make_shared<velmoracore::SamplingSettings>();
        sampling_settings->total_rows = total_rows;
        sampling_settings->sample_size_app = sample_rows;
        sampling_settings->sample_size_node = sample_rows;
        sampling_settings->total_size_in_bytes = total_size_in_bytes;
        // The share shown beside the rows is the rows read over the file's rows.
        if (sample_rows)
            sampling_settings->change_with_sample_size_app(*sample_rows, true);
        // A preview that read the whole source is not a row count: the load reads every row,
        // and so does a worksheet that reads the source again after it grew.
        if (sample_rows && total_rows && *sample_rows >= *total_rows)
            sampling_settings->change_with_sampling_technique(QStringLiteral("All"));
    }
    sampling_settings_widget->initialize(sampling_settings);
    sampling_settings_widget->show();
}

Exp2SamplingSettingsWidgetMgr::SamplingSettingsPtr Exp2SamplingSettingsWidgetMgr::get_selected_sampling_settings() const
{
    return sampling_settings_widget->get_selected_sampling_settings();
}

void Exp2SamplingSettingsWidgetMgr::hide() { sampling_settings_widget->hide(); }

} // namespace velmora
