#pragma once

#include "core/cloud/api/api_def_model.h"
#include "core/data/data_frame.h"
#include "core/data/profile_report.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmora::worker {

// The folder a worker writes its data profiles to: <home>/.velmora/data_profiles.
QString profile_dir(const QString &home);

// Builds the profile page of a worksheet's data in the background and writes it as
// <profile_uuid>.html in dir, whole or not at all (a temporary renamed when complete). A
// build that fails writes a page saying why, so the waiting tab shows it.
void start_profile_build(const QString &dir, const velmoracore::CreateProfileRequest &req, velmoracore::DataFrame df,
                         std::optional<velmoracore::DataFrame> original);
// The same page from figures that figures() finds in the background (a Dask worksheet's,
// computed on its cluster), the original's beside them when original() gives them; an
// exception either throws becomes the page's reason.
void start_profile_build(const QString &dir, const velmoracore::CreateProfileRequest &req,
                         std::function<velmoracore::ProfileFigures()> figures,
                         std::function<std::optional<velmoracore::ProfileFigures>()> original);

} // namespace velmora::worker
