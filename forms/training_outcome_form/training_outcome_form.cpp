#include "forms/training_outcome_form/training_outcome_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
