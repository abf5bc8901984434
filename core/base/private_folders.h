#pragma once

#include <QString>

namespace velmoracore {

// At start: the per-user folder becomes owner-only (also one an older version made), and its
// temporary folder (CoreDef::TEMP_DIR) is emptied of what no running instance holds: the
// folders of processes that are gone, and writes that were killed (there and wherever else
// they wrote). Throws IOError.
void prepare_private_folders();
// The application's temporary folder (CoreDef::TEMP_DIR), created owner-only (0700) when
// missing and tightened when it exists; returns its path. Throws IOError.
QString ensure_temp_dir();

// This process's own owner-only folder under CoreDef::TEMP_DIR, made on first use and locked
// while the process lives, so that another instance starting never takes it for stale.
// Throws IOError.
QString process_temp_dir();

// Removes the entries of a temporary folder that no living process holds; returns how many.
int remove_stale_temp_entries(const QString &dir);

} // namespace velmoracore
