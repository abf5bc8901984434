#include "forms/estimator_publish_form/estimator_publish_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
