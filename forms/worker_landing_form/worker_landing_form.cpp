#include "forms/worker_landing_form/worker_landing_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
