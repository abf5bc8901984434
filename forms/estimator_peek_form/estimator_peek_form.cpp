#include "forms/estimator_peek_form/estimator_peek_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
