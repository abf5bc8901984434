#include "forms/estimator_lookup_form/estimator_lookup_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
