#include "forms/basic_preferences_form/basic_preferences_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
