#include "forms/estimator_browsing_form/estimator_browsing_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
