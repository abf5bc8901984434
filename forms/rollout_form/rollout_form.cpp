#include "forms/rollout_form/rollout_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
