#include "forms/machine_source_form/machine_source_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
