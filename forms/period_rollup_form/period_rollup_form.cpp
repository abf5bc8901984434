#include "forms/period_rollup_form/period_rollup_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
