#pragma once

#include "core/data/sampling_settings.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class SamplingSettingsWidget;

// What an explorer page shows in its sampling settings pane and reads back on OK. The
// settings and the visibility live in the pane; a new manager hides it.
class Exp2SamplingSettingsWidgetMgr {
public:
    using SamplingSettingsPtr = std::shared_ptr<velmoracore::SamplingSettings>;

    explicit Exp2SamplingSettingsWidgetMgr(SamplingSettingsWidget *sampling_settings_widget);

    // A fresh default settings object each call.
    void show_default();
    // Given settings are shown themselves (the figures are then not used); without them a
    // new object carries the figures, sample_rows for both row counts, and reads "All" when
    // sample_rows covers total_rows.
    void show(SamplingSettingsPtr sampling_settings = nullptr, std::optional<std::int64_t> sample_rows = std::nullopt,
              std::optional<std::int64_t> total_rows = std::nullopt,
              std::optional<std::int64_t> total_size_in_bytes = std::nullopt);
    // The object the pane holds now, as the user left it.
    SamplingSettingsPtr get_selected_sampling_settings() const;
    void hide();

    SamplingSettingsWidget *sampling_settings_widget;
};

} // namespace velmora
