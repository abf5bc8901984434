#include "forms/pipeline_rollout_form/pipeline_rollout_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
