#pragma once

#include "core/data/conn_conf.h"
#include "core/data/step.h"

#include <QVariantList>

namespace velmoracore {

// Secrets of steps that no stored copy carries (a model service's access token, the password
// or keys of a joined database or bucket): files, auto-saves, logs and the Cloud Worker's own
// step list leave them out (Step::to_dict).

// The steps as one request to the Cloud Worker sends them for that run: their dictionary form
// with those secrets put back, so the worker can run a step that needs one. A joined source of
// a saved connection that lacks them gets them from the secret store, which may wait on the
// secret service: called from a task, never on the UI thread.
QVariantList steps_to_wire(const StepList &steps);

// A source that names a saved connection's secrets (its reference) and lacks them, filled from
// the secret store only when it is the connection they were stored for (kind, host, port,
// user, database; for S3 the endpoint and access key id); throws ValueError naming the
// connection otherwise, with nothing attached. Every road that runs a step or a load on a
// saved connection takes its secrets here. May wait on the secret service: never on the UI
// thread.
ConnConfPtr with_stored_secrets(const ConnConfPtr &cc);

// Drops those secrets from a list that is kept (the worker's list after the run).
void drop_step_secrets(StepList &steps);

} // namespace velmoracore
