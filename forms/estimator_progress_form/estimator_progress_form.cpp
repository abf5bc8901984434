#include "forms/estimator_progress_form/estimator_progress_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
