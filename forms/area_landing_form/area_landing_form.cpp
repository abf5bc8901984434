#include "forms/area_landing_form/area_landing_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
