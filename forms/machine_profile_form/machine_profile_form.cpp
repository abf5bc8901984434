#include "forms/machine_profile_form/machine_profile_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
