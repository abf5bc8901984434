#include "forms/preference_window_form/preference_window_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
