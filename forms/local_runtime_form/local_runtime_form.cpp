#include "forms/local_runtime_form/local_runtime_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
